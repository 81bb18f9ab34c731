// The builders of the manifest elements, one row each: the class, its member
// list (mpd/interfaces.h), what it keeps of the children its tables do not
// read (kKeepOthers) and of its tag's attributes (kKeepRaw), and for the
// elements with a group part the shared reader that fills it first.
#include "dash/builders/build_table.h"

namespace dash {
namespace xml {

using namespace build;
using namespace mpd;

namespace {

// The text of a QualityLatency holds pairs "first second" between commas. A
// piece with fewer than two numbers (an empty piece, or a single number)
// makes no pair.
void addQualityPairs(UIntPairsWithID& element, const std::string& text) {
  std::vector<std::string> pieces;
  helpers::splitByCharacter(text, ',', pieces);
  for (const std::string& piece : pieces) {
    std::vector<std::string> numbers;
    helpers::splitByCharacter(piece, ' ', numbers);
    if (numbers.size() < 2) continue;
    auto pair = std::make_unique<UIntPairs>();
    pair->setFirst(helpers::toU32(numbers[0]));
    pair->setSecond(helpers::toU32(numbers[1]));
    element.addUIntPairs(pair.release());
  }
}

// Children the shared segment readers have taken.
#define DASH_SKIP_MULTIPLE_SEGMENT_BASE                                                     \
  DASH_SKIP("SegmentTimeline") DASH_SKIP("BitstreamSwitching") DASH_SKIP("Initialization") \
  DASH_SKIP("RepresentationIndex")

}  // namespace

// Group children other than the three skipped are also kept as sub-nodes.
DASH_BUILDER_ON(AdaptationSet, DASH_ADAPTATION_SET, kKeepAll, fillRepresentationBase,
                DASH_SKIP_REPRESENTATION_BASE)
DASH_BUILDER_ON(Representation, DASH_REPRESENTATION, kKeepAll, fillRepresentationBase,
                DASH_SKIP_REPRESENTATION_BASE)
DASH_BUILDER_ON(SubRepresentation, DASH_SUB_REPRESENTATION, kKeepAll, fillRepresentationBase,
                DASH_SKIP_REPRESENTATION_BASE)
// InitializationSet keeps its unknown children, the group's included; those
// of a Preselection leave no trace.
DASH_BUILDER_ON(InitializationSet, DASH_INITIALIZATION_SET, kKeepAll, fillRepresentationBase)
DASH_BUILDER_ON(Preselection, DASH_PRESELECTION, kKeepNothing, fillRepresentationBase)
DASH_BUILDER_ON(SegmentList, DASH_SEGMENT_LIST, kKeepAll, fillMultipleSegmentBase,
                DASH_SKIP_MULTIPLE_SEGMENT_BASE)
// The template texts are kept as written; nothing in them is replaced here.
DASH_BUILDER_ON(SegmentTemplate, DASH_SEGMENT_TEMPLATE, kKeepAll, fillMultipleSegmentBase,
                DASH_SKIP_MULTIPLE_SEGMENT_BASE)
// The descriptor part takes the sub-nodes and the raw attributes.
DASH_BUILDER_ON(ContentProtection, DASH_CONTENT_PROTECTION, kKeepNothing, fillDescriptor)

// A URL that is exactly "./" stands for the manifest's folder.
DASH_BUILDER_THEN(BaseUrl, DASH_BASE_URL, kKeepRaw, element->setUrl(getUrlText()))
DASH_BUILDER_THEN(PatchLocation, DASH_PATCH_LOCATION, kKeepRaw, element->setUrl(getUrlText()))
DASH_BUILDER_THEN(UIntVWithID, DASH_UINT_V_WITH_ID, kKeepRaw, element->setValues(getText()))
DASH_BUILDER_THEN(UIntPairsWithID, DASH_UINT_PAIRS_WITH_ID, kKeepRaw,
                  addQualityPairs(*element, getText()))

DASH_BUILDER(Period, DASH_PERIOD, kKeepAll)
DASH_BUILDER(SegmentURL, DASH_SEGMENT_URL, kKeepAll)
DASH_BUILDER(SegmentTimeline, DASH_SEGMENT_TIMELINE, kKeepAll)
DASH_BUILDER(Timeline, DASH_TIMELINE, kKeepRaw)
DASH_BUILDER(ContentComponent, DASH_CONTENT_COMPONENT, kKeepAll)
DASH_BUILDER(ProgramInformation, DASH_PROGRAM_INFORMATION, kKeepAll)
DASH_BUILDER(Label, DASH_LABEL, kKeepRaw)  // a label's text has no place in the model
DASH_BUILDER(Subset, DASH_SUBSET, kKeepRaw)
DASH_BUILDER(EventStream, DASH_EVENT_STREAM, kKeepAll)
DASH_BUILDER(Event, DASH_EVENT, kKeepRaw)
DASH_BUILDER(ProducerReferenceTime, DASH_PRODUCER_REFERENCE_TIME, kKeepAll)
DASH_BUILDER(LeapSecondInformation, DASH_LEAP_SECOND_INFORMATION, kKeepAll)
DASH_BUILDER(Metrics, DASH_METRICS, kKeepAll)
DASH_BUILDER(Range, DASH_RANGE, kKeepNothing)
DASH_BUILDER(ServiceDescription, DASH_SERVICE_DESCRIPTION, kKeepAll)
DASH_BUILDER(Latency, DASH_LATENCY, kKeepAll)
DASH_BUILDER(PlaybackRate, DASH_PLAYBACK_RATE, kKeepRaw)
DASH_BUILDER(OperatingQuality, DASH_OPERATING_QUALITY, kKeepRaw)
DASH_BUILDER(OperatingBandwidth, DASH_OPERATING_BANDWIDTH, kKeepRaw)
DASH_BUILDER(ContentPopularityRate, DASH_CONTENT_POPULARITY_RATE, kKeepAll)
DASH_BUILDER(PopularityRate, DASH_POPULARITY_RATE, kKeepRaw)
DASH_BUILDER(ExtendedBandwidth, DASH_EXTENDED_BANDWIDTH, kKeepAll)
DASH_BUILDER(ModelPair, DASH_MODEL_PAIR, kKeepAll)
DASH_BUILDER(FailoverContent, DASH_FAILOVER_CONTENT, kKeepAll)
DASH_BUILDER(FCS, DASH_FCS, kKeepRaw)
DASH_BUILDER(Switching, DASH_SWITCHING, kKeepRaw)
DASH_BUILDER(RandomAccess, DASH_RANDOM_ACCESS, kKeepRaw)
DASH_BUILDER(Resync, DASH_RESYNC, kKeepRaw)

}  // namespace xml
}  // namespace dash
