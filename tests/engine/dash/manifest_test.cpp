// One realistic multi-period manifest read whole: a live period addressed by
// SegmentTemplate with a SegmentTimeline, an on-demand period with
// SegmentBase and SegmentList, content protection and an event stream.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dash/mpd/elements.h"
#include "dash_support.h"

namespace {

using namespace dash::mpd;

// Feeds one literal manifest through dashtest::openText and checks the resulting model getter by
// getter, from the MPD element down through periods, adaptation sets and representations to their
// segment addressing. The same literal then serves as the valid input for four threads that parse
// at the same time. The expected values and list indexes in the first test mirror this text, so a
// changed attribute or a reordered element here needs a matching change there. The XML declaration
// has to follow the opening parenthesis directly, because XML allows it only at the very start of
// a document.
const char* const kManifest = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- made by a packager -->
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" xmlns:cenc="urn:mpeg:cenc:2013"
     profiles="urn:mpeg:dash:profile:isoff-live:2011,urn:mpeg:dash:profile:isoff-on-demand:2011"
     type="dynamic" availabilityStartTime="2026-01-01T00:00:00Z" publishTime="2026-01-01T00:10:00Z"
     minimumUpdatePeriod="PT10S" timeShiftBufferDepth="PT1M" minBufferTime="PT2S"
     suggestedPresentationDelay="PT6S" maxSegmentDuration="PT4S">
  <ProgramInformation moreInformationURL="http://example.test/info">
    <Title>Live &amp; on demand</Title>
  </ProgramInformation>
  <BaseURL serviceLocation="a">http://cdn-a.example.test/stream/</BaseURL>
  <BaseURL serviceLocation="b">http://cdn-b.example.test/stream/</BaseURL>
  <Location>http://example.test/live.mpd</Location>
  <Period id="live-1" start="PT0S">
    <EventStream schemeIdUri="urn:scte:scte35:2013:xml" timescale="90000">
      <Event presentationTime="180000" duration="2700000" id="1"/>
      <Event presentationTime="8589934592" id="2" messageData="splice"/>
    </EventStream>
    <AdaptationSet id="1" contentType="video" mimeType="video/mp4" segmentAlignment="true"
                   maxWidth="1920" maxHeight="1080" startWithSAP="1">
      <ContentProtection schemeIdUri="urn:mpeg:dash:mp4protection:2011" value="cenc"
                         cenc:default_KID="11111111-2222-3333-4444-555555555555"/>
      <ContentProtection schemeIdUri="urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed">
        <cenc:pssh>AAAAW3Bzc2gAAAAA</cenc:pssh>
      </ContentProtection>
      <Role schemeIdUri="urn:mpeg:dash:role:2011" value="main"/>
      <SegmentTemplate timescale="90000" media="$RepresentationID$/$Time$.m4s"
                       initialization="$RepresentationID$/init.mp4" presentationTimeOffset="0">
        <SegmentTimeline>
          <S t="0" d="360000" r="2"/>
          <S d="180000"/>
          <S d="360000" r="-1"/>
        </SegmentTimeline>
      </SegmentTemplate>
      <Representation id="v1080" bandwidth="6000000" width="1920" height="1080"
                      codecs="avc1.640028" frameRate="30000/1001" sar="1:1"/>
      <Representation id="v720" bandwidth="3000000" width="1280" height="720"
                      codecs="avc1.64001f" frameRate="30000/1001"/>
    </AdaptationSet>
    <AdaptationSet id="2" contentType="audio" mimeType="audio/mp4" lang="en">
      <AudioChannelConfiguration
          schemeIdUri="urn:mpeg:dash:23003:3:audio_channel_configuration:2011" value="2"/>
      <SegmentTemplate timescale="48000" media="$RepresentationID$/$Number%05d$.m4s"
                       initialization="$RepresentationID$/init.mp4" duration="192000"
                       startNumber="10"/>
      <Representation id="a128" bandwidth="128000" audioSamplingRate="48000" codecs="mp4a.40.2"/>
    </AdaptationSet>
  </Period>
  <Period id="vod-2" duration="PT30S">
    <BaseURL>vod/</BaseURL>
    <AdaptationSet contentType="video" mimeType="video/mp4" subsegmentAlignment="true"
                   subsegmentStartsWithSAP="1">
      <Representation id="ondemand" bandwidth="2000000" height="540">
        <BaseURL>video-540.mp4</BaseURL>
        <SegmentBase indexRange="800-1999" timescale="25000">
          <Initialization range="0-799"/>
        </SegmentBase>
      </Representation>
      <Representation id="listed" bandwidth="1000000" height="360">
        <SegmentList timescale="1000" duration="4000">
          <Initialization sourceURL="list/init.mp4"/>
          <SegmentURL media="list/1.m4s" mediaRange="0-49999"/>
          <SegmentURL media="list/2.m4s"/>
          <SegmentURL media="list/3.m4s" index="list/3.sidx" indexRange="0-99"/>
        </SegmentList>
      </Representation>
    </AdaptationSet>
  </Period>
</MPD>
)";

// Lists read with [] have their size asserted first, while at() throws on a missing entry, so a
// short list fails the test instead of reading past its end. The mpd object lives to the end of
// the test because the raw pointers below are taken from it.
TEST(Manifest, RealisticMultiPeriodManifestReadWhole) {
  auto mpd = dashtest::openText(kManifest);
  ASSERT_NE(mpd, nullptr);
  EXPECT_EQ(mpd->getType(), "dynamic");
  // The profiles attribute is one comma-separated string, and the model hands it out split into
  // its parts.
  ASSERT_EQ(mpd->getProfiles().size(), 2u);
  EXPECT_EQ(mpd->getProfiles()[1], "urn:mpeg:dash:profile:isoff-on-demand:2011");
  // Durations stay in their ISO 8601 text form, so a caller that needs seconds has to convert them
  // itself.
  EXPECT_EQ(mpd->getMinimumUpdatePeriod(), "PT10S");
  EXPECT_EQ(mpd->getMaxSegmentDuration(), "PT4S");
  // The manifest holds the escaped form &amp; and the reader decodes it, so the title carries a
  // plain ampersand.
  EXPECT_EQ(mpd->getProgramInformations().at(0)->getTitle(), "Live & on demand");
  ASSERT_EQ(mpd->getBaseUrls().size(), 2u);
  EXPECT_EQ(mpd->getBaseUrls()[1]->getUrl(), "http://cdn-b.example.test/stream/");
  EXPECT_EQ(mpd->getBaseUrls()[1]->getServiceLocation(), "b");
  EXPECT_EQ(mpd->getLocations(), std::vector<std::string>{"http://example.test/live.mpd"});
  // Every child element of this MPD has a typed getter, so none lands in the list of additional
  // nodes. The comment and the blank text between elements must not land there either.
  EXPECT_TRUE(mpd->getAdditionalSubNodes().empty());
  ASSERT_EQ(mpd->getPeriods().size(), 2u);

  const IPeriod* live = mpd->getPeriods()[0];
  EXPECT_EQ(live->getId(), "live-1");
  EXPECT_EQ(live->getStart(), "PT0S");
  const IEventStream* events = live->getEventStreams().at(0);
  EXPECT_EQ(events->getTimescale(), 90000u);
  ASSERT_EQ(events->getEvents().size(), 2u);
  // The duration of an event is text, unlike its presentation time, which is a number.
  EXPECT_EQ(events->getEvents()[0]->getDuration(), "2700000");
  // 8589934592 is 2 to the power of 33, beyond the 32-bit maximum of 4294967295. Cut to 32 bits it
  // would read as 0, so this value proves that the time is kept in 64 bits.
  EXPECT_EQ(events->getEvents()[1]->getPresentationTime(), 8589934592ull);
  EXPECT_EQ(events->getEvents()[1]->getMessageData(), "splice");

  ASSERT_EQ(live->getAdaptationSets().size(), 2u);
  const IAdaptationSet* video = live->getAdaptationSets()[0];
  EXPECT_EQ(video->getContentType(), "video");
  EXPECT_EQ(video->getMimeType(), "video/mp4");
  EXPECT_TRUE(video->getSegmentAlignment());
  EXPECT_EQ(video->getMaxHeight(), 1080u);
  EXPECT_EQ(video->getStartWithSap(), 1u);
  ASSERT_EQ(video->getContentProtections().size(), 2u);
  const IContentProtection* mp4protection = video->getContentProtections()[0];
  EXPECT_EQ(mp4protection->getValue(), "cenc");
  // The raw attribute map is keyed by the name as written, prefix included, so a lookup for
  // default_KID alone would miss.
  EXPECT_EQ(mp4protection->getRawAttributes().at("cenc:default_KID"),
            "11111111-2222-3333-4444-555555555555");
  const IContentProtection* widevine = video->getContentProtections()[1];
  // The pssh element has no typed getter here and is reached as a generic node, again under its
  // prefixed name.
  ASSERT_EQ(widevine->getAdditionalSubNodes().size(), 1u);
  EXPECT_EQ(widevine->getAdditionalSubNodes()[0]->getName(), "cenc:pssh");
  EXPECT_EQ(widevine->getAdditionalSubNodes()[0]->getText(), "AAAAW3Bzc2gAAAAA");
  EXPECT_EQ(video->getRoles().at(0)->getValue(), "main");
  const ISegmentTemplate* videoTemplate = video->getSegmentTemplate();
  ASSERT_NE(videoTemplate, nullptr);
  // The getter returns the pattern untouched. Identifiers are replaced when a segment is made from
  // the template, not while the manifest is read.
  EXPECT_EQ(videoTemplate->getMediaTemplate(), "$RepresentationID$/$Time$.m4s");
  EXPECT_EQ(videoTemplate->getTimescale(), 90000u);
  const auto& timeline = videoTemplate->getSegmentTimeline()->getTimelines();
  ASSERT_EQ(timeline.size(), 3u);
  // The r attribute counts repeats after the first segment, so r=2 stands for three segments. At
  // 360000 / 90000 = 4 seconds each, this entry covers 12 seconds.
  EXPECT_EQ(timeline[0]->getR(), 2u);
  EXPECT_EQ(timeline[1]->getD(), 180000u);
  // The manifest says r="-1", which in DASH means repeating until the next entry or the end of the
  // period. The getter is unsigned, so -1 arrives as 4294967295, and code that uses it as a plain
  // count would loop about four billion times.
  EXPECT_EQ(timeline[2]->getR(), 4294967295u);
  ASSERT_EQ(video->getRepresentations().size(), 2u);
  const IRepresentation* v1080 = video->getRepresentations()[0];
  EXPECT_EQ(v1080->getId(), "v1080");
  EXPECT_EQ(v1080->getHeight(), 1080u);
  // The frame rate stays a fraction in text form, since 30000/1001 (about 29.97) has no exact
  // decimal value.
  EXPECT_EQ(v1080->getFrameRate(), "30000/1001");
  EXPECT_EQ(v1080->getCodecs(), std::vector<std::string>{"avc1.640028"});
  // An addressing element that is absent gives null. This representation has no addressing of its
  // own, and the template checked above belongs to its adaptation set.
  EXPECT_EQ(v1080->getSegmentList(), nullptr);
  EXPECT_EQ(video->getRepresentations()[1]->getBandwidth(), 3000000u);

  const IAdaptationSet* audio = live->getAdaptationSets()[1];
  EXPECT_EQ(audio->getLang(), "en");
  EXPECT_EQ(audio->getAudioChannelConfigurations().at(0)->getValue(), "2");
  EXPECT_EQ(audio->getSegmentTemplate()->getStartNumber(), 10u);
  // 192000 units at the audio timescale of 48000 make segments of 4 seconds, the same length as
  // the long video segments.
  EXPECT_EQ(audio->getSegmentTemplate()->getDuration(), 192000u);
  EXPECT_EQ(audio->getRepresentations().at(0)->getAudioSamplingRate(), "48000");

  const IPeriod* vod = mpd->getPeriods()[1];
  EXPECT_EQ(vod->getDuration(), "PT30S");
  // The relative URL comes back as written. Joining it with the base URLs of the MPD is left to
  // the step that makes segments.
  EXPECT_EQ(vod->getBaseUrls().at(0)->getUrl(), "vod/");
  const IAdaptationSet* vodVideo = vod->getAdaptationSets().at(0);
  EXPECT_TRUE(vodVideo->getSubsegmentAlignment());
  EXPECT_EQ(vodVideo->getSubsegmentStartsWithSap(), 1u);
  const IRepresentation* onDemand = vodVideo->getRepresentations().at(0);
  EXPECT_EQ(onDemand->getBaseUrls().at(0)->getUrl(), "video-540.mp4");
  // Ranges are text with both ends inclusive: bytes 0-799 hold the initialization data and the
  // index follows directly at 800, ending at 1999, which makes 1200 bytes.
  EXPECT_EQ(onDemand->getSegmentBase()->getIndexRange(), "800-1999");
  EXPECT_EQ(onDemand->getSegmentBase()->getTimescale(), 25000u);
  EXPECT_EQ(onDemand->getSegmentBase()->getInitialization()->getRange(), "0-799");
  const ISegmentList* list = vodVideo->getRepresentations().at(1)->getSegmentList();
  ASSERT_NE(list, nullptr);
  // With a timescale of 1000 this is 4 seconds for each listed segment.
  EXPECT_EQ(list->getDuration(), 4000u);
  EXPECT_EQ(list->getInitialization()->getSourceUrl(), "list/init.mp4");
  ASSERT_EQ(list->getSegmentUrls().size(), 3u);
  EXPECT_EQ(list->getSegmentUrls()[0]->getMediaRange(), "0-49999");
  EXPECT_EQ(list->getSegmentUrls()[2]->getIndexUrl(), "list/3.sidx");
  EXPECT_EQ(list->getSegmentUrls()[2]->getIndexRange(), "0-99");
  // Initialization and SegmentURL children go to their typed getters, so nothing is left over as a
  // generic node.
  EXPECT_TRUE(list->getAdditionalSubNodes().empty());
}

// The workers make no gtest checks themselves. They count good reads, and the main thread judges
// the total once they have finished.
TEST(Manifest, ReadersOnSeveralThreadsAtOnce) {
  // The counter is shared by all the workers, so it is atomic; a plain int would lose increments
  // and be a data race.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable t is captured by value because it changes while the threads run. The
    // counter is captured by reference and outlives them through the joins below.
    threads.emplace_back([&good, t] {
      for (int i = 0; i < 10; ++i) {
        // Every other read is malformed, so error reports run concurrently too.
        auto mpd = dashtest::openText((i + t) % 2 == 0 ? std::string(kManifest) : "<MPD><a></b></MPD>");
        // The null test comes first, so a refused text is never dereferenced. A malformed read
        // adds nothing to the count.
        if (mpd && mpd->getPeriods().size() == 2) ++good;
      }
    });
  }
  // Joining makes the final count complete, and it has to happen before the vector goes away,
  // since destroying a joinable thread ends the program.
  for (auto& thread : threads) thread.join();
  // For any t, exactly five of the ten values of i make i + t even, so four threads give 4 * 5 =
  // 20 good reads.
  EXPECT_EQ(good.load(), 20);
}

}  // namespace
