/*
 * Turns the bytes of a manifest into a tree of records in one forward pass over a
 * QXmlStreamReader. Parse checks the size and makes a reader for the call; read finds the root,
 * and from there a read method per element takes the attributes first and then walks the children,
 * since the attributes are gone once the stream moves on. Such a method leaves the stream at the
 * end tag of its element. Segment settings flow from period to adaptation set to representation by
 * copying, through the stack in m_levels. A refusal stops the loops and makes read drop the whole
 * tree.
 */
#include "dash/mpd/mpdreader.h"

#include "dash/mpd/mpdtime.h"

#include <QXmlStreamReader>

#include <charconv>

namespace dash {

namespace {

using namespace dash::mpd;

// Limit for elements that nobody reads. skip counts from 1 for the skipped element itself, so 63
// levels below it pass and the 64th refuses the document. The elements that are read need no such
// limit, as their methods nest to a fixed depth.
constexpr int MaxUnknownDepth = 64;

// Serves one document: the stream, the failure flag and the level stack are not reset in between.
// The bytes are wrapped and not copied, so they must outlive the reader, and the cast to int
// relies on the caller having limited the size.
class MpdReader {
public:
    MpdReader(const char* data, size_t size)
        : m_xml(QByteArray::fromRawData(data, static_cast<int>(size))) {
        // Operators put attributes of their own in, with prefixes they may not declare: such an error in
        // something nobody reads must not refuse the document. Elements are told by their local names.
        m_xml.setNamespaceProcessing(false);
    }

    // Passes over the XML declaration and comments up to the first start tag, which must be MPD
    // under any prefix or none. Reading stops at the root's end tag, and what follows it is not
    // looked at.
    std::unique_ptr<IMPD> read(const char* url) {
        while (!m_xml.atEnd()) {
            const auto token = m_xml.readNext();
            if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference)
                return nullptr;
            if (token == QXmlStreamReader::StartElement) {
                if (!is("MPD"))
                    return nullptr;
                auto mpd = std::make_unique<IMPD>();
                mpd->location = url ? url : "";
                mpd->locationBaseUrl.url = mpd->location;
                readMpd(*mpd);
                // children also returns when the stream turns invalid, without setting m_failed,
                // so the stream's own error has to be asked for as well. Otherwise a document cut
                // off halfway would pass as complete.
                if (m_failed || m_xml.hasError())
                    return nullptr;
                return mpd;
            }
        }
        return nullptr;
    }

private:
    // An absent attribute and an empty one both give an empty string; where the difference matters
    // the callers ask has first.
    std::string text(const char* name) const {
        return m_xml.attributes().value(QLatin1String(name)).toString().trimmed().toStdString();
    }

    bool has(const char* name) const { return m_xml.attributes().hasAttribute(QLatin1String(name)); }

    // The whole trimmed text has to be a number that fits T, otherwise the fallback is returned.
    // For uint32_t, "90000" gives 90000, while "90000x", "-1" and "4294967296" give the fallback.
    template <typename T>
    T number(const char* name, T fallback) const {
        const std::string value = text(name);
        T result{};
        const auto parsed = std::from_chars(value.data(), value.data() + value.size(), result);
        // from_chars stops quietly at the first character that does not fit, so only the end
        // pointer shows that nothing was left over.
        if (value.empty() || parsed.ec != std::errc() || parsed.ptr != value.data() + value.size())
            return fallback;
        return result;
    }

    // "avc1.4d401f, mp4a.40.2" gives two items without the blank. Empty pieces are dropped, so an
    // absent attribute gives an empty list and not one empty item.
    std::vector<std::string> list(const char* name) const {
        std::vector<std::string> items;
        const QStringList parts = m_xml.attributes().value(QLatin1String(name)).toString().split(QLatin1Char(','));
        for (const QString& part : parts) {
            const QString item = part.trimmed();
            if (!item.isEmpty())
                items.push_back(item.toStdString());
        }
        return items;
    }

    bool is(const char* name) const {
        const QStringRef qualified = m_xml.qualifiedName();
        // In "x:Period" the last colon is at 1, so the name starts at 2. Without a colon
        // lastIndexOf gives -1, and adding 1 makes it the whole name.
        return qualified.mid(qualified.lastIndexOf(QLatin1Char(':')) + 1) == QLatin1String(name);
    }

    // Walks the children of the current element, calling `child` at each start tag; the callee consumes the
    // element it was called for. Returns at the end tag of the current element.
    template <typename F>
    void children(F&& child) {
        // An end tag seen here is taken for that of the current element. If `child` returned
        // without consuming its own element, that element's end tag would end this walk too early
        // and the siblings after it would be read at the wrong level.
        while (!m_failed && m_xml.readNext() != QXmlStreamReader::Invalid) {
            const auto token = m_xml.tokenType();
            if (token == QXmlStreamReader::EndElement || token == QXmlStreamReader::EndDocument)
                return;
            if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference) {
                m_failed = true;
                return;
            }
            if (token == QXmlStreamReader::StartElement)
                child();
        }
    }

    // Consumes the current element with everything in it, counting from 1 for the start tag
    // already read. Attributes that are wanted must be taken before the call.
    void skip() {
        int depth = 1;
        while (depth > 0 && !m_failed) {
            switch (m_xml.readNext()) {
            case QXmlStreamReader::StartElement:
                if (++depth > MaxUnknownDepth)
                    m_failed = true;
                break;
            case QXmlStreamReader::EndElement:
                --depth;
                break;
            // After an error or the end of the document no end tag can bring the depth back to 0,
            // so the loop has to be ended through m_failed.
            case QXmlStreamReader::Invalid:
            case QXmlStreamReader::EndDocument:
            case QXmlStreamReader::DTD:             // no document types: nothing is declared or expanded
            case QXmlStreamReader::EntityReference: // nor entities of one
                m_failed = true;
                break;
            default:
                break;
            }
        }
    }

    // Text inside child elements is left out, and the stream ends up on the end tag of this
    // element, as children expects.
    std::string elementText() {
        const QString value = m_xml.readElementText(QXmlStreamReader::SkipChildElements);
        return value.trimmed().toStdString();
    }

    void readMpd(IMPD& mpd) {
        // Set only when the attribute is there, so that the record's own default survives its
        // absence.
        if (has("type"))
            mpd.type = text("type");
        mpd.availabilityStartTime = text("availabilityStartTime");
        mpd.minimumUpdatePeriod = text("minimumUpdatePeriod");
        mpd.mediaPresentationDuration = text("mediaPresentationDuration");
        mpd.timeShiftBufferDepth = text("timeShiftBufferDepth");
        // Whole seconds of the clock in mpdtime, so a clock set for testing shows up here too.
        mpd.fetchTime = static_cast<uint32_t>(nowMsecs() / 1000);
        children([&] {
            if (is("BaseURL"))
                mpd.baseUrls.push_back(readBaseUrl());
            else if (is("Period"))
                mpd.periods.push_back(readPeriod());
            else
                skip();
        });
    }

    IBaseUrl readBaseUrl() {
        IBaseUrl url;
        url.serviceLocation = text("serviceLocation");
        url.byteRange = text("byteRange");
        // Comes after the attributes, because reading the text moves the stream past the start
        // tag.
        url.url = elementText();
        return url;
    }

    IDescriptor readDescriptor() {
        IDescriptor descriptor;
        descriptor.schemeIdUri = text("schemeIdUri");
        descriptor.value = text("value");
        skip();
        return descriptor;
    }

    // The nearest enclosing level's element of a kind, which the element of that kind at this level inherits from.
    template <typename T>
    const T* inherited(std::unique_ptr<T> ISegmentCarrier::*element) const {
        // Searched from the back, so the adaptation set's element wins over the period's. The
        // pointer is borrowed from that level's record and serves only as the source to copy from.
        for (auto level = m_levels.rbegin(); level != m_levels.rend(); ++level) {
            if (((*level)->*element))
                return ((*level)->*element).get();
        }
        return nullptr;
    }

    // BaseURL and the segment elements; false when the element is none of them. A segment element starts as a
    // copy of the one of its kind at an enclosing level (the period's, then the adaptation set's), and what it
    // carries itself replaces what it inherited.
    bool readCarried(ISegmentCarrier& carrier) {
        // `carrier` itself is not on the level stack here, since within adds it only around its
        // children. A second element of the same kind therefore starts from the enclosing level
        // again and replaces the first. When the result is false the stream has not moved, and the
        // caller still has to consume the element.
        if (is("BaseURL"))
            carrier.baseUrls.push_back(readBaseUrl());
        else if (is("SegmentBase"))
            carrier.segmentBase = readSegmentBase(inherited(&ISegmentCarrier::segmentBase));
        else if (is("SegmentList"))
            carrier.segmentList = readSegmentList(inherited(&ISegmentCarrier::segmentList));
        else if (is("SegmentTemplate"))
            carrier.segmentTemplate = readSegmentTemplate(inherited(&ISegmentCarrier::segmentTemplate));
        else
            return false;
        return true;
    }

    // Makes `carrier` the innermost enclosing level while `read` runs.
    template <typename F>
    void within(const ISegmentCarrier& carrier, F&& read) {
        // The caller owns the carrier for as long as `read` runs, which keeps the raw pointer
        // valid. The pop keeps a finished period or set from passing its settings on to the next
        // one.
        m_levels.push_back(&carrier);
        read();
        m_levels.pop_back();
    }

    std::unique_ptr<IPeriod> readPeriod() {
        auto period = std::make_unique<IPeriod>();
        period->id = text("id");
        period->start = text("start");
        period->duration = text("duration");
        children([&] {
            if (readCarried(*period))
                return;
            // The set inherits from what the period has gathered up to this point, so the order of
            // the elements in the document counts.
            if (is("AdaptationSet"))
                within(*period, [&] { period->adaptationSets.push_back(readAdaptationSet()); });
            else
                skip();
        });
        return period;
    }

    // Reads its segment elements with the period on the stack, and puts itself there as well while
    // a representation is read. An id that is absent or not a number becomes 0.
    std::unique_ptr<IAdaptationSet> readAdaptationSet() {
        auto set = std::make_unique<IAdaptationSet>();
        set->id = number<uint32_t>("id", 0);
        set->mimeType = text("mimeType");
        set->lang = text("lang");
        set->contentType = text("contentType");
        set->codecs = list("codecs");
        children([&] {
            if (readCarried(*set))
                return;
            if (is("Representation")) {
                within(*set, [&] { set->representations.push_back(readRepresentation()); });
            } else if (is("ContentProtection")) {
                set->contentProtection.push_back(readDescriptor());
            } else if (is("ContentComponent")) {
                IContentComponent component;
                component.id = text("id");
                component.contentType = text("contentType");
                component.lang = text("lang");
                set->contentComponents.push_back(component);
                skip();
            } else {
                skip();
            }
        });
        return set;
    }

    // The innermost level: its segment elements draw on the set and the period, and as nothing
    // below inherits from it, within is not needed here.
    std::unique_ptr<IRepresentation> readRepresentation() {
        auto representation = std::make_unique<IRepresentation>();
        representation->id = text("id");
        representation->mimeType = text("mimeType");
        representation->codecs = list("codecs");
        representation->bandwidth = number<uint32_t>("bandwidth", 0);
        representation->width = number<uint32_t>("width", 0);
        representation->height = number<uint32_t>("height", 0);
        children([&] {
            if (readCarried(*representation))
                return;
            if (is("ContentProtection"))
                representation->contentProtection.push_back(readDescriptor());
            else
                skip();
        });
        return representation;
    }

    // Consumes its element, which is what lets readBaseChild and readMultipleChild report it as
    // handled.
    std::unique_ptr<IURLType> readUrlType() {
        auto url = std::make_unique<IURLType>();
        url->sourceURL = text("sourceURL");
        url->range = text("range");
        skip();
        return url;
    }

    // Each attribute the element carries replaces the inherited (or default) value.
    void readBaseAttributes(ISegmentBase& base) {
        // The current value is passed as the fallback, so an absent or malformed attribute keeps
        // what was inherited: with 90000 copied from the period and no timescale here, 90000
        // stays.
        base.timescale = number<uint32_t>("timescale", base.timescale);
        base.presentationTimeOffset = number<uint64_t>("presentationTimeOffset", base.presentationTimeOffset);
        if (has("availabilityTimeOffset")) {
            bool ok = false;
            const double seconds = QString::fromStdString(text("availabilityTimeOffset")).toDouble(&ok);
            // A negative offset or text that is not a number is ignored, and the inherited value
            // stays.
            if (ok && seconds >= 0.0)
                base.availabilityTimeOffset = seconds;
        }
        if (has("indexRange"))
            base.indexRange = text("indexRange");
    }

    // True means that the child was consumed. On false the stream is still at its start tag, and
    // the caller must try other names or skip it.
    bool readBaseChild(ISegmentBase& base) {
        if (is("Initialization") || is("Initialisation"))
            base.initialization = readUrlType();
        else if (is("RepresentationIndex"))
            base.representationIndex = readUrlType();
        else
            return false;
        return true;
    }

    void readMultipleAttributes(IMultipleSegmentBase& base) {
        readBaseAttributes(base);
        base.duration = number<uint64_t>("duration", base.duration);
        base.startNumber = number<uint32_t>("startNumber", base.startNumber);
    }

    bool readMultipleChild(IMultipleSegmentBase& base) {
        if (readBaseChild(base))
            return true;
        if (is("BitstreamSwitching")) {
            base.bitstreamSwitching = readUrlType();
        } else if (is("SegmentTimeline")) {
            // A fresh timeline takes the place of an inherited copy as a whole; the entries of the
            // two are not merged.
            base.segmentTimeline = std::make_unique<ISegmentTimeline>();
            children([&] {
                if (is("S")) {
                    ITimeline s;
                    // Tells an absent t from t="0", as number gives 0 for both. r is read as
                    // signed, so a repeat count of "-1" is kept.
                    s.hasT = has("t");
                    s.t = number<uint64_t>("t", 0);
                    s.d = number<uint64_t>("d", 0);
                    s.r = number<int64_t>("r", 0);
                    base.segmentTimeline->entries.push_back(s);
                }
                // Runs for S too, because reading the attributes alone does not consume the
                // element.
                skip();
            });
        } else {
            return false;
        }
        return true;
    }

    std::unique_ptr<ISegmentBase> readSegmentBase(const ISegmentBase* outer) {
        auto base = std::make_unique<ISegmentBase>();
        // The copy has to come first: the attributes and children read afterwards overwrite it,
        // and in the reverse order the inherited values would win.
        if (outer)
            copySegmentBase(*outer, *base);
        readBaseAttributes(*base);
        children([&] {
            if (!readBaseChild(*base))
                skip();
        });
        return base;
    }

    std::unique_ptr<ISegmentList> readSegmentList(const ISegmentList* outer) {
        auto segmentList = std::make_unique<ISegmentList>();
        if (outer) {
            copyMultipleSegmentBase(*outer, *segmentList);
            segmentList->segmentURLs = outer->segmentURLs;
        }
        readMultipleAttributes(*segmentList);
        bool ownUrls = false; // the element's own SegmentURLs replace the inherited ones
        children([&] {
            if (readMultipleChild(*segmentList))
                return;
            if (is("SegmentURL")) {
                // Only the first SegmentURL of this element clears the list. With three inherited
                // and two own entries, the first own one empties the list and the second is added
                // to it, leaving two; with no own entries the three stay.
                if (!ownUrls)
                    segmentList->segmentURLs.clear();
                ownUrls = true;
                ISegmentURL url;
                url.media = text("media");
                url.mediaRange = text("mediaRange");
                url.index = text("index");
                url.indexRange = text("indexRange");
                segmentList->segmentURLs.push_back(url);
            }
            skip();
        });
        return segmentList;
    }

    std::unique_ptr<ISegmentTemplate> readSegmentTemplate(const ISegmentTemplate* outer) {
        auto segmentTemplate = std::make_unique<ISegmentTemplate>();
        if (outer) {
            copyMultipleSegmentBase(*outer, *segmentTemplate);
            segmentTemplate->media = outer->media;
            segmentTemplate->index = outer->index;
            segmentTemplate->initializationTemplate = outer->initializationTemplate;
            segmentTemplate->bitstreamSwitchingTemplate = outer->bitstreamSwitchingTemplate;
        }
        readMultipleAttributes(*segmentTemplate);
        // Asks has instead of testing the text, so an attribute that is present but empty still
        // overrides the inherited pattern.
        const auto take = [this](const char* name, std::string& field) {
            if (has(name))
                field = text(name);
        };
        take("media", segmentTemplate->media);
        take("index", segmentTemplate->index);
        // Goes to a field of its own, apart from the record that an Initialization child element
        // fills.
        take("initialization", segmentTemplate->initializationTemplate);
        take("bitstreamSwitching", segmentTemplate->bitstreamSwitchingTemplate);
        children([&] {
            if (!readMultipleChild(*segmentTemplate))
                skip();
        });
        return segmentTemplate;
    }

    // A deep copy, so each level owns its records and can replace them without touching those of
    // the enclosing level; null stays null.
    template <typename T>
    static std::unique_ptr<T> copyOf(const std::unique_ptr<T>& from) {
        return from ? std::make_unique<T>(*from) : nullptr;
    }

    // The fields are listed one by one, so a field added to the record is inherited only once it
    // is copied here as well. The same holds for copyMultipleSegmentBase.
    static void copySegmentBase(const ISegmentBase& from, ISegmentBase& to) {
        to.timescale = from.timescale;
        to.presentationTimeOffset = from.presentationTimeOffset;
        to.availabilityTimeOffset = from.availabilityTimeOffset;
        to.indexRange = from.indexRange;
        to.initialization = copyOf(from.initialization);
        to.representationIndex = copyOf(from.representationIndex);
    }

    static void copyMultipleSegmentBase(const IMultipleSegmentBase& from, IMultipleSegmentBase& to) {
        copySegmentBase(from, to);
        to.duration = from.duration;
        to.startNumber = from.startNumber;
        to.segmentTimeline = copyOf(from.segmentTimeline);
        to.bitstreamSwitching = copyOf(from.bitstreamSwitching);
    }

    QXmlStreamReader m_xml;
    // Set by children and skip on content they refuse, and not cleared again. Both loops test it,
    // so nested reads return early with partial records, which read then discards.
    bool m_failed = false;
    std::vector<const ISegmentCarrier*> m_levels; // the enclosing period and adaptation set, outermost first
};

class DashManager : public IDASHManager {
public:
    mpd::IMPD* Parse(const char* url, const char* data, size_t size) override {
        // The reader hands the size to QByteArray as an int, so a larger one must be refused
        // before the cast.
        if (!data || size == 0 || size > static_cast<size_t>(INT32_MAX))
            return nullptr;
        MpdReader reader(data, size);
        return reader.read(url).release();
    }
};

} // namespace

IDASHManager* CreateDashManager() {
    return new DashManager;
}

} // namespace dash
