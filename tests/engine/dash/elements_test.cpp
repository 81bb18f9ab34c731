// The element builders on small snippets: defaults, conversions into the
// right members, single children replaced by a later one, what is kept as
// additional sub-nodes and raw attributes.
#include <gtest/gtest.h>

#include "dash/mpd/elements.h"
#include "dash_support.h"

namespace {

using namespace dash::mpd;
using dashtest::openBody;

std::vector<std::string> names(const std::vector<dash::xml::INode*>& nodes) {
  std::vector<std::string> out;
  for (const auto* node : nodes) out.push_back(dashtest::picture(*node));
  return out;
}
using Names = std::vector<std::string>;

TEST(Elements, MpdDefaultsAndWhatItKeepsRaw) {
  auto mpd = dashtest::openText("<MPD/>");
  ASSERT_NE(mpd, nullptr);
  EXPECT_EQ(mpd->getType(), "static");
  EXPECT_EQ(mpd->getId(), "");
  EXPECT_TRUE(mpd->getProfiles().empty());
  EXPECT_TRUE(mpd->getPeriods().empty());
  EXPECT_EQ(mpd->getLeapSecondInformation(), nullptr);
  ASSERT_NE(mpd->getMpdPathBaseUrl(), nullptr);
  EXPECT_TRUE(mpd->getTcpConnections().empty());
  EXPECT_TRUE(mpd->getHttpTransactions().empty());
  EXPECT_GT(mpd->getFetchTime(), 1700000000u);

  auto full = dashtest::openText(
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\" vendor:x=\"1\" "
      "profiles=\"a,,b\" minimumUpdatePeriod=\"PT2S\"><vendor:Ext k=\"v\"><In/></vendor:Ext>"
      "<Location>http://a/m.mpd</Location><Location>http://b/m.mpd</Location>"
      "<LeapSecondInformation availabilityStartLeapOffset=\"-2\"><X/></LeapSecondInformation>"
      "<LeapSecondInformation nextLeapChangeTime=\"2027\"/>"
      "<EssentialProperty schemeIdUri=\"e\"/><UTCTiming value=\"u\"/></MPD>");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->getType(), "dynamic");
  EXPECT_EQ(full->getProfiles(), (Names{"a", "", "b"}));
  EXPECT_EQ(full->getMinimumUpdatePeriod(), "PT2S");
  EXPECT_EQ(full->getLocations(), (Names{"http://a/m.mpd", "http://b/m.mpd"}));
  EXPECT_EQ(names(full->getAdditionalSubNodes()), (Names{"vendor:Ext[k=v](In)"}));
  const auto raw = full->getRawAttributes();
  EXPECT_EQ(raw.size(), 5u);
  EXPECT_EQ(raw.at("vendor:x"), "1");
  EXPECT_EQ(raw.at("type"), "dynamic");
  // A later single child replaces the earlier one.
  ASSERT_NE(full->getLeapSecondInformation(), nullptr);
  EXPECT_EQ(full->getLeapSecondInformation()->getNextLeapChangeTime(), "2027");
  EXPECT_EQ(full->getLeapSecondInformation()->getAvailabilityStartLeapOffset(), 0);
  EXPECT_EQ(full->getEssentialProperties().at(0)->getSchemeIdUri(), "e");
  EXPECT_EQ(full->getUtcTimings().at(0)->getValue(), "u");
}

TEST(Elements, PresentationDefaults) {
  auto mpd = openBody(
      "<Period><AdaptationSet><Representation/></AdaptationSet><Preselection/>"
      "<Subset/></Period>");
  const IPeriod* period = mpd->getPeriods().at(0);
  EXPECT_EQ(period->getXlinkActuate(), "onRequest");
  EXPECT_EQ(period->getXlinkType(), "simple");
  EXPECT_EQ(period->getXlinkShow(), "embed");
  EXPECT_FALSE(period->getBitstreamSwitching());
  EXPECT_EQ(period->getSegmentList(), nullptr);
  const IAdaptationSet* set = period->getAdaptationSets().at(0);
  EXPECT_EQ(set->getXlinkActuate(), "onRequest");
  EXPECT_EQ(set->getXlinkType(), "");
  EXPECT_EQ(set->getXlinkShow(), "");
  EXPECT_EQ(set->getGroup(), 0u);
  EXPECT_FALSE(set->getSegmentAlignmentInUse());
  EXPECT_FALSE(set->getSubsegmentAlignmentInUse());
  EXPECT_EQ(set->getSelectionPriority(), 1u);
  const IRepresentation* representation = set->getRepresentations().at(0);
  EXPECT_EQ(representation->getSelectionPriority(), 1u);
  EXPECT_EQ(representation->getHeight(), 0u);
  EXPECT_EQ(representation->getMaximumSapPeriod(), 0.0);
  const IPreselection* preselection = period->getPreselections().at(0);
  EXPECT_EQ(preselection->getId(), "1");
  EXPECT_EQ(preselection->getOrder(), "undefined");
  EXPECT_TRUE(period->getSubsets().at(0)->getContains().empty());
}

TEST(Elements, RepresentationValuesAndTheGroupPart) {
  auto mpd = openBody(
      "<Period><AdaptationSet maxHeight=\"1080\" subsegmentStartsWithSAP=\"1\" height=\"720\" "
      "segmentAlignment=\"true\" initializationSetRef=\"1 2\" id=\"-1\" contentType=\"video\">"
      "<FramePacking schemeIdUri=\"f\"/>"
      "<Representation id=\"v1\" bandwidth=\"800000\" width=\"1920px\" startWithSAP=\"260\" "
      "selectionPriority=\"0\" codecs=\"avc1.640028,mp4a.40.2\" dependencyId=\"a  b\" "
      "codingDependency=\"TRUE\" mimeType=\"video/mp4\" audioSamplingRate=\"48000\">"
      "<SegmentList duration=\"1\"/><SegmentList duration=\"2\"/>"
      "<EssentialProperty schemeIdUri=\"ep\"/><ContentProtection schemeIdUri=\"cp\"/>"
      "<Unknown/>text</Representation></AdaptationSet></Period>");
  const IAdaptationSet* set = mpd->getPeriods().at(0)->getAdaptationSets().at(0);
  EXPECT_EQ(set->getMaxHeight(), 1080u);
  EXPECT_EQ(set->getSubsegmentStartsWithSap(), 1u);
  EXPECT_EQ(set->getHeight(), 720u);
  EXPECT_TRUE(set->getSegmentAlignment());
  EXPECT_EQ(set->getId(), 4294967295u);
  EXPECT_EQ(set->getInitializationSetRef(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(set->getFramePackings().at(0)->getSchemeIdUri(), "f");
  EXPECT_TRUE(set->getAdditionalSubNodes().empty());
  const IRepresentation* r = set->getRepresentations().at(0);
  EXPECT_EQ(r->getId(), "v1");
  EXPECT_EQ(r->getBandwidth(), 800000u);
  EXPECT_EQ(r->getWidth(), 1920u);
  EXPECT_EQ(r->getHeight(), 0u);  // nothing inherited from the set
  EXPECT_EQ(r->getStartWithSap(), 4u);
  EXPECT_EQ(r->getSelectionPriority(), 0u);
  EXPECT_TRUE(r->getCodingDependency());
  EXPECT_EQ(r->getMimeType(), "video/mp4");
  EXPECT_EQ(r->getAudioSamplingRate(), "48000");
  EXPECT_EQ(r->getCodecs(), (Names{"avc1.640028", "mp4a.40.2"}));
  EXPECT_EQ(r->getDependencyId(), (Names{"a", "", "b"}));
  ASSERT_NE(r->getSegmentList(), nullptr);
  EXPECT_EQ(r->getSegmentList()->getDuration(), 2u);
  EXPECT_EQ(r->getEssentialProperties().at(0)->getSchemeIdUri(), "ep");
  EXPECT_EQ(r->getContentProtections().at(0)->getSchemeIdUri(), "cp");
  // Built group children stay among the sub-nodes, except the three skipped.
  EXPECT_EQ(names(r->getAdditionalSubNodes()),
            (Names{"EssentialProperty[schemeIdUri=ep]", "Unknown", "\"text\""}));
}

TEST(Elements, SegmentElements) {
  auto mpd = openBody(
      "<Period><SegmentTemplate media=\"seg-$Number%05d$.m4s\" initialization=\"init.mp4\" "
      "presentationTimeOffset=\"8589934592\" eptDelta=\"-3\" timescale=\"90000\">"
      "<SegmentTimeline><S t=\"4294967296\" d=\"10\" r=\"-1\"/><S d=\"5\"><X/></S>"
      "</SegmentTimeline><Initialization sourceURL=\"a\"/><Initialization sourceURL=\"b\"/>"
      "<BitstreamSwitching sourceURL=\"bs\"/><Other/></SegmentTemplate>"
      "<SegmentBase indexRange=\"0-99\"><Initialization range=\"0-9\"/>"
      "<FailoverContent><FCS t=\"8589934592\"/></FailoverContent>"
      "<FailoverContent valid=\"1\"/><RepresentationIndex sourceURL=\"i\"/><Y/></SegmentBase>"
      "<SegmentList><SegmentURL media=\"s1\" mediaRange=\"0-999\"><Z/></SegmentURL>"
      "<SegmentURL media=\"s2\"/></SegmentList></Period>");
  const IPeriod* period = mpd->getPeriods().at(0);
  const ISegmentTemplate* t = period->getSegmentTemplate();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->getMediaTemplate(), "seg-$Number%05d$.m4s");
  EXPECT_EQ(t->getInitializationTemplate(), "init.mp4");
  EXPECT_EQ(t->getPresentationTimeOffset(), 8589934592ull);
  EXPECT_EQ(t->getEptDelta(), -3);
  EXPECT_EQ(t->getTimescale(), 90000u);
  EXPECT_EQ(t->getStartNumber(), 1u);
  EXPECT_EQ(t->getEndNumber(), 1u);
  ASSERT_NE(t->getSegmentTimeline(), nullptr);
  const auto& s = t->getSegmentTimeline()->getTimelines();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]->getT(), 4294967295u);
  EXPECT_EQ(s[0]->getR(), 4294967295u);
  EXPECT_EQ(s[1]->getD(), 5u);
  EXPECT_TRUE(s[1]->getAdditionalSubNodes().empty());
  EXPECT_EQ(t->getInitialization()->getSourceUrl(), "b");
  EXPECT_EQ(static_cast<const URLType*>(t->getInitialization())->getKind(), 2);
  EXPECT_EQ(static_cast<const URLType*>(t->getBitstreamSwitching())->getKind(), 5);
  EXPECT_EQ(names(t->getAdditionalSubNodes()), (Names{"Other"}));

  const ISegmentBase* base = period->getSegmentBase();
  EXPECT_EQ(base->getTimescale(), 1u);
  EXPECT_EQ(base->getIndexRange(), "0-99");
  EXPECT_EQ(base->getInitialization()->getRange(), "0-9");
  EXPECT_EQ(static_cast<const URLType*>(base->getRepresentationIndex())->getKind(), 3);
  ASSERT_NE(base->getFailoverContent(), nullptr);
  EXPECT_FALSE(base->getFailoverContent()->getValid());
  EXPECT_TRUE(base->getFailoverContent()->getFcses().empty());
  EXPECT_EQ(names(base->getAdditionalSubNodes()), (Names{"Y"}));

  const ISegmentList* list = period->getSegmentList();
  EXPECT_EQ(list->getDuration(), 0u);
  EXPECT_EQ(list->getXlinkShow(), "embed");
  ASSERT_EQ(list->getSegmentUrls().size(), 2u);
  EXPECT_EQ(list->getSegmentUrls()[0]->getMediaUrl(), "s1");
  EXPECT_EQ(list->getSegmentUrls()[0]->getMediaRange(), "0-999");
  EXPECT_EQ(names(list->getSegmentUrls()[0]->getAdditionalSubNodes()), (Names{"Z"}));
  EXPECT_EQ(list->getSegmentUrls()[1]->getRawAttributes().at("media"), "s2");
}

TEST(Elements, BaseUrlKeepsItsTextWhole) {
  auto mpd = openBody(
      "<BaseURL serviceLocation=\"cdn1\" rangeAccess=\"true\" byteRange=\"$base$\">\n http://a/ "
      "</BaseURL><BaseURL>.//</BaseURL><BaseURL/>");
  const auto& urls = mpd->getBaseUrls();
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[0]->getUrl(), "\n http://a/ ");
  EXPECT_EQ(urls[0]->getServiceLocation(), "cdn1");
  EXPECT_TRUE(urls[0]->getRangeAccess());
  EXPECT_EQ(urls[0]->getRawAttributes().size(), 3u);
  EXPECT_EQ(urls[1]->getUrl(), ".//");
  EXPECT_EQ(urls[2]->getUrl(), "");
}

TEST(Elements, DescriptorsAndContentProtection) {
  auto mpd = openBody(
      "<ContentProtection schemeIdUri=\"urn:uuid:x\" value=\"cenc\" robustness=\"HW\" refId=\"r1\" "
      "ref=\"r0\" xmlns:cenc=\"urn:c\"><cenc:pssh>AAAA</cenc:pssh><cenc:pssh v=\"2\"/>"
      "</ContentProtection><SupplementalProperty schemeIdUri=\"s\">word<a:b/></SupplementalProperty>");
  const IContentProtection* cp = mpd->getContentProtections().at(0);
  EXPECT_EQ(cp->getSchemeIdUri(), "urn:uuid:x");
  EXPECT_EQ(cp->getValue(), "cenc");
  EXPECT_EQ(cp->getRobustness(), "HW");
  EXPECT_EQ(cp->getRefId(), "r1");
  EXPECT_EQ(cp->getRef(), "r0");
  EXPECT_EQ(names(cp->getAdditionalSubNodes()), (Names{"cenc:pssh(\"AAAA\")", "cenc:pssh[v=2]"}));
  EXPECT_EQ(cp->getRawAttributes().size(), 6u);
  const IDescriptor* sp = mpd->getSupplementalProperties().at(0);
  EXPECT_EQ(sp->getValue(), "");
  EXPECT_EQ(names(sp->getAdditionalSubNodes()), (Names{"\"word\"", "a:b"}));
}

TEST(Elements, ContentElements) {
  auto mpd = openBody(
      "<ProgramInformation lang=\"en\"><Title>one</Title><Title>two</Title><Copyright>c"
      "</Copyright><More/></ProgramInformation>"
      "<InitializationSet inAllPeriods=\"1\" width=\"640\"><FramePacking schemeIdUri=\"fp\"/>"
      "<Role value=\"main\"/></InitializationSet><InitializationSet/>"
      "<InitializationGroup id=\"4\" profiles=\"a,b c\">1 2 3</InitializationGroup>"
      "<InitializationPresentation>3  5</InitializationPresentation>"
      "<Period><Preselection id=\"p\" preselectionComponents=\"a b\" tag=\"t\"><Role value=\"r\"/>"
      "<Unknown/><EssentialProperty/></Preselection><GroupLabel id=\"3\" lang=\"de\">Word</GroupLabel>"
      "<Subset contains=\"1  2\" id=\"s\"><X/></Subset>"
      "<AdaptationSet><ContentComponent id=\"2\" contentType=\"audio\"><Accessibility/>"
      "<accessibility/><x:Accessibility/></ContentComponent></AdaptationSet></Period>");
  const IProgramInformation* info = mpd->getProgramInformations().at(0);
  EXPECT_EQ(info->getTitle(), "two");
  EXPECT_EQ(info->getCopyright(), "c");
  EXPECT_EQ(info->getLang(), "en");
  EXPECT_EQ(names(info->getAdditionalSubNodes()), (Names{"More"}));

  const IInitializationSet* set = mpd->getInitializationSets().at(0);
  EXPECT_FALSE(set->getInAllPeriods());
  EXPECT_TRUE(mpd->getInitializationSets().at(1)->getInAllPeriods());
  EXPECT_EQ(mpd->getInitializationSets().at(1)->getXlinkType(), "simple");
  EXPECT_EQ(set->getWidth(), 640u);
  EXPECT_EQ(set->getFramePackings().at(0)->getSchemeIdUri(), "fp");
  EXPECT_EQ(set->getRoles().at(0)->getValue(), "main");
  EXPECT_EQ(names(set->getAdditionalSubNodes()), (Names{"FramePacking[schemeIdUri=fp]"}));

  const IUIntVWithID* group = mpd->getInitializationGroups().at(0);
  EXPECT_EQ(group->getId(), 4u);
  EXPECT_EQ(group->getValues(), (std::vector<std::uint32_t>{1, 2, 3}));
  // Split at commas, as the root's profiles are.
  EXPECT_EQ(group->getProfiles(), (Names{"a", "b c"}));
  EXPECT_EQ(mpd->getInitializationPresentations().at(0)->getValues(),
            (std::vector<std::uint32_t>{3, 0, 5}));

  const IPeriod* period = mpd->getPeriods().at(0);
  const IPreselection* pre = period->getPreselections().at(0);
  EXPECT_EQ(pre->getId(), "p");
  EXPECT_EQ(pre->getPreselectionComponents(), (Names{"a", "b"}));
  EXPECT_EQ(pre->getTag(), "t");
  EXPECT_EQ(pre->getRoles().at(0)->getValue(), "r");
  EXPECT_EQ(pre->getEssentialProperties().size(), 1u);
  EXPECT_TRUE(pre->getAdditionalSubNodes().empty());
  EXPECT_TRUE(pre->getRawAttributes().empty());
  const ILabel* label = period->getGroupLabels().at(0);
  EXPECT_EQ(label->getId(), 3u);
  EXPECT_EQ(label->getLang(), "de");
  EXPECT_TRUE(label->getAdditionalSubNodes().empty());
  const ISubset* subset = period->getSubsets().at(0);
  EXPECT_EQ(subset->getContains(), (std::vector<std::uint32_t>{1, 0, 2}));
  EXPECT_TRUE(subset->getAdditionalSubNodes().empty());
  const IContentComponent* component = period->getAdaptationSets().at(0)->getContentComponents().at(0);
  EXPECT_EQ(component->getId(), 2u);
  EXPECT_EQ(component->getAccessibilities().size(), 1u);
  EXPECT_EQ(names(component->getAdditionalSubNodes()), (Names{"accessibility", "x:Accessibility"}));
}

TEST(Elements, EventsServiceAndTiming) {
  auto mpd = openBody(
      "<Period><EventStream schemeIdUri=\"urn:e\"><Event id=\"7\" duration=\"10\" "
      "presentationTime=\"8589934592\">body<b/></Event><Other/></EventStream>"
      "<ServiceDescription id=\"1\"><Scope schemeIdUri=\"sc\"/><Latency target=\"3000\">"
      "<QualityLatency type=\"q\">1 2,3 4</QualityLatency><QualityLatency>1 2, 3 4 5,,9</QualityLatency>"
      "<QualityLatency/><Vendor/></Latency><Latency/><PlaybackRate max=\"1.04\"/>"
      "<OperatingQuality/><OperatingBandwidth target=\"5\"/><Extra/></ServiceDescription>"
      "<AdaptationSet><Representation><InbandEventStream/><ProducerReferenceTime id=\"1\">"
      "<UTCTiming value=\"first\"/><UTCTiming value=\"second\"/></ProducerReferenceTime>"
      "<ContentPopularityRate source=\"content\" source_description=\"d\"><PR popularityRate=\"300\" "
      "r=\"-1\" start=\"8589934592\"/></ContentPopularityRate>"
      "<Switching/><RandomAccess/><Resync dImax=\"0.5\" marker=\"True\"/></Representation>"
      "</AdaptationSet></Period>"
      "<Metrics metrics=\"BufferLevel\"><Range starttime=\"PT1S\" duration=\"PT2S\" x=\"1\"><In/></Range>"
      "<Reporting schemeIdUri=\"rep\"/><Range/><Else/></Metrics>"
      "<PatchLocation ttl=\"60.5\">./x</PatchLocation>");
  const IPeriod* period = mpd->getPeriods().at(0);
  const IEventStream* stream = period->getEventStreams().at(0);
  EXPECT_EQ(stream->getTimescale(), 1u);
  EXPECT_EQ(stream->getXlinkActuate(), "onRequest");
  EXPECT_EQ(names(stream->getAdditionalSubNodes()), (Names{"Other"}));
  const IEvent* event = stream->getEvents().at(0);
  EXPECT_EQ(event->getId(), 7u);
  EXPECT_EQ(event->getDuration(), "10");
  EXPECT_EQ(event->getPresentationTime(), 8589934592ull);
  EXPECT_EQ(event->getMessageData(), "");
  EXPECT_TRUE(event->getAdditionalSubNodes().empty());

  const IServiceDescription* service = period->getServiceDescriptions().at(0);
  EXPECT_EQ(service->getScopes().size(), 1u);
  EXPECT_EQ(service->getLatencies().size(), 2u);
  EXPECT_EQ(names(service->getAdditionalSubNodes()), (Names{"Extra"}));
  const ILatency* latency = service->getLatencies().at(0);
  EXPECT_EQ(latency->getTarget(), 3000u);
  EXPECT_EQ(latency->getMax(), 0u);
  EXPECT_EQ(names(latency->getAdditionalSubNodes()), (Names{"Vendor"}));
  const auto& q = latency->getQualityLatencies();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0]->getType(), "q");
  ASSERT_EQ(q[0]->getUIntPairs().size(), 2u);
  EXPECT_EQ(q[0]->getUIntPairs()[1]->getFirst(), 3u);
  EXPECT_EQ(q[0]->getUIntPairs()[1]->getSecond(), 4u);
  // " 3 4 5" is (0, 3); the empty piece and the single 9 make no pair.
  ASSERT_EQ(q[1]->getUIntPairs().size(), 2u);
  EXPECT_EQ(q[1]->getUIntPairs()[1]->getFirst(), 0u);
  EXPECT_EQ(q[1]->getUIntPairs()[1]->getSecond(), 3u);
  EXPECT_TRUE(q[1]->getUIntPairs()[1]->getRawAttributes().empty());
  EXPECT_TRUE(q[2]->getUIntPairs().empty());
  EXPECT_DOUBLE_EQ(service->getPlaybackRates().at(0)->getMax(), 1.04);
  EXPECT_EQ(service->getOperatingQualities().at(0)->getMediaType(), "any");
  EXPECT_EQ(service->getOperatingBandwidths().at(0)->getMediaType(), "all");
  EXPECT_EQ(service->getOperatingBandwidths().at(0)->getTarget(), 5u);

  const IRepresentation* r = period->getAdaptationSets().at(0)->getRepresentations().at(0);
  EXPECT_EQ(r->getInbandEventStreams().at(0)->getTimescale(), 1u);
  const IProducerReferenceTime* prt = r->getProducerReferenceTimes().at(0);
  EXPECT_EQ(prt->getType(), "encoder");
  ASSERT_NE(prt->getUtcTiming(), nullptr);
  EXPECT_EQ(prt->getUtcTiming()->getValue(), "second");
  const IContentPopularityRate* cpr = r->getContentPopularityRates().at(0);
  EXPECT_EQ(cpr->getSourceDescription(), "d");
  EXPECT_EQ(cpr->getPopularityRates().at(0)->getPopularityRate(), 44u);
  EXPECT_EQ(cpr->getPopularityRates().at(0)->getR(), -1);
  EXPECT_EQ(cpr->getPopularityRates().at(0)->getStart(), 8589934592ull);
  EXPECT_EQ(r->getSwitchings().at(0)->getType(), "media");
  EXPECT_EQ(r->getRandomAccesses().at(0)->getType(), "closed");
  const IResync* resync = r->getResyncs().at(0);
  EXPECT_FLOAT_EQ(resync->getDImax(), 0.5f);
  EXPECT_TRUE(resync->getMarker());
  EXPECT_EQ(resync->getType(), 0u);

  const IMetrics* metrics = mpd->getMetrics().at(0);
  EXPECT_EQ(metrics->getMetrics(), "BufferLevel");
  ASSERT_EQ(metrics->getRanges().size(), 2u);
  EXPECT_EQ(metrics->getRanges()[0]->getStarttime(), "PT1S");
  EXPECT_EQ(metrics->getRanges()[0]->getDuration(), "PT2S");
  EXPECT_EQ(metrics->getReportings().at(0)->getSchemeIdUri(), "rep");
  EXPECT_EQ(names(metrics->getAdditionalSubNodes()), (Names{"Else"}));
  EXPECT_EQ(mpd->getPatchLocations().at(0)->getUrl(), "./x");
  EXPECT_DOUBLE_EQ(mpd->getPatchLocations().at(0)->getTtl(), 60.5);
}

TEST(Elements, RepresentationLevelElements) {
  auto mpd = openBody(
      "<Period><AdaptationSet><Representation><SubRepresentation level=\"1\" "
      "dependencyLevel=\"1  2\" contentComponent=\"a b\" bandwidth=\"9\">"
      "<EssentialProperty schemeIdUri=\"e\"/><ContentProtection/><Foo/></SubRepresentation>"
      "<ExtendedBandwidth vbr=\"true\"><ModelPair bufferTime=\"PT1S\" bandwidth=\"8589934592\">"
      "<Inner/></ModelPair><Bar/></ExtendedBandwidth>"
      "<SegmentBase><FailoverContent><FCS t=\"1\" d=\"2\"><c/></FCS></FailoverContent></SegmentBase>"
      "</Representation></AdaptationSet></Period>");
  const IRepresentation* r = mpd->getPeriods().at(0)->getAdaptationSets().at(0)->getRepresentations().at(0);
  const ISubRepresentation* sub = r->getSubRepresentations().at(0);
  EXPECT_EQ(sub->getLevel(), 1u);
  EXPECT_EQ(sub->getDependencyLevel(), (std::vector<std::uint32_t>{1, 0, 2}));
  EXPECT_EQ(sub->getContentComponent(), (Names{"a", "b"}));
  EXPECT_EQ(sub->getBandwidth(), 9u);
  EXPECT_EQ(sub->getEssentialProperties().size(), 1u);
  EXPECT_EQ(sub->getContentProtections().size(), 1u);
  EXPECT_EQ(names(sub->getAdditionalSubNodes()), (Names{"EssentialProperty[schemeIdUri=e]", "Foo"}));
  const IExtendedBandwidth* extended = r->getExtendedBandwidths().at(0);
  EXPECT_TRUE(extended->getVbr());
  EXPECT_EQ(names(extended->getAdditionalSubNodes()), (Names{"Bar"}));
  EXPECT_EQ(extended->getModelPairs().at(0)->getBandwidth(), 8589934592ull);
  EXPECT_EQ(names(extended->getModelPairs().at(0)->getAdditionalSubNodes()), (Names{"Inner"}));
  const IFailoverContent* failover = r->getSegmentBase()->getFailoverContent();
  EXPECT_TRUE(failover->getValid());
  EXPECT_EQ(failover->getFcses().at(0)->getD(), 2u);
  EXPECT_TRUE(failover->getFcses().at(0)->getAdditionalSubNodes().empty());
}

TEST(Elements, SettersOwnAndReplaceTheirChildren) {
  ProducerReferenceTime prt;
  prt.setUtcTiming(new Descriptor);
  prt.setUtcTiming(new Descriptor);  // the first is released here
  EXPECT_NE(prt.getUtcTiming(), nullptr);
  MPD mpd;
  mpd.addPeriod(new Period);
  mpd.addAdditionalSubNode(new dash::xml::Node);
  dash::xml::AttributeMap map{{"a", "1"}};
  mpd.addRawAttributes(map);
  mpd.addRawAttributes({{"b", "2"}});
  EXPECT_EQ(mpd.getRawAttributes().size(), 1u);
  EXPECT_EQ(mpd.getRawAttributes().count("b"), 1u);
  UIntVWithID values;
  values.addValue(7);
  EXPECT_EQ(values.getValues(), (std::vector<std::uint32_t>{7}));
}

}  // namespace
