// CanSAS 1D XML curves: a small tolerant XML walker that knows only what the
// format needs (elements, their attributes and text; comments, processing
// instructions, CDATA and DOCTYPE skipped) and collects the Idata rows of
// the chosen SASdata element.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "CurveReading.h"

namespace tavrix::curve {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The position in the text with its line, moved forward only.
class Cursor {
public:
    Cursor(const char *text, size_t length) : text_(text), length_(length) {}
    size_t at() const { return at_; }
    int64_t line() const { return line_; }
    // Counts a line end at each LF and each lone CR; in CR LF only the LF counts. Each byte is
    // passed once, so many calls cost one scan of the text, and a target behind the current
    // position changes nothing.
    void moveTo(size_t to) {
        for (; at_ < to; ++at_) {
            const char c = text_[at_];
            if (c == '\n' || (c == '\r' && (at_ + 1 >= length_ || text_[at_ + 1] != '\n'))) ++line_;
        }
    }

private:
    const char *text_;
    size_t length_;
    size_t at_ = 0;
    int64_t line_ = 1;
};

// Cuts at the last colon, so "cs:Idata" and "Idata" compare equal whatever prefix a document uses.
std::string localName(const std::string &name) {
    const size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

struct Tag {
    std::string name;  // without its namespace prefix
    bool end = false, selfClosing = false;
    std::vector<std::pair<std::string, std::string>> attributes;
    // The first attribute of that local name, or nullptr. The pointer leads into this tag, so it
    // is good only until parseTag refills it.
    const std::string *attribute(const char *key) const {
        for (const auto &a : attributes)
            if (localName(a.first) == key) return &a.second;
        return nullptr;
    }
};

// Parses the tag in text[begin, end) ('<' at begin, '>' at end - 1).
void parseTag(const char *text, size_t begin, size_t end, Tag &tag) {
    size_t i = begin + 1;
    const size_t stop = end - 1;
    tag = Tag();
    if (i < stop && text[i] == '/') {
        tag.end = true;
        ++i;
    }
    size_t nameStart = i;
    while (i < stop && !isSpace(text[i]) && text[i] != '/') ++i;
    tag.name = localName(std::string(text + nameStart, i - nameStart));
    // Looks at the byte before '>', so both "<Idata/>" and "<Idata />" count.
    tag.selfClosing = stop > begin + 1 && text[stop - 1] == '/';
    while (i < stop) {
        while (i < stop && (isSpace(text[i]) || text[i] == '/')) ++i;
        const size_t keyStart = i;
        while (i < stop && !isSpace(text[i]) && text[i] != '=' && text[i] != '/') ++i;
        // A key with no quoted value after it is kept with an empty value.
        std::string key(text + keyStart, i - keyStart);
        while (i < stop && isSpace(text[i])) ++i;
        std::string value;
        if (i < stop && text[i] == '=') {
            ++i;
            while (i < stop && isSpace(text[i])) ++i;
            if (i < stop && (text[i] == '"' || text[i] == '\'')) {
                const char quote = text[i++];
                const size_t valueStart = i;
                while (i < stop && text[i] != quote) ++i;
                value.assign(text + valueStart, i - valueStart);
                if (i < stop) ++i;
            }
        }
        // Blanks or a slash before the '>' leave an empty key at the end of the loop, which is no
        // attribute.
        if (!key.empty()) tag.attributes.emplace_back(std::move(key), std::move(value));
    }
}

// The end of the markup that opens at `at` ('<'), one past its '>', or 0
// when it is not closed. Quotes inside a tag may hold '>'.
size_t markupEnd(const char *text, size_t length, size_t at) {
    // Returns one past the closing text, or 0. memchr jumps to candidates for its first character;
    // a hit may lie in the last bytes of the text, so the bound is tested again before memcmp
    // reads n bytes.
    auto find = [&](const char *closing, size_t from) -> size_t {
        const size_t n = std::strlen(closing);
        for (size_t i = from; i + n <= length; ++i) {
            const void *hit = std::memchr(text + i, closing[0], length - i);
            if (hit == nullptr) return 0;
            i = static_cast<size_t>(static_cast<const char *>(hit) - text);
            if (i + n <= length && std::memcmp(text + i, closing, n) == 0) return i + n;
        }
        return 0;
    };
    const size_t rest = length - at;
    // The specific openings come before the general "<!" case, which would end a comment or a
    // CDATA section at the first '>' inside it.
    if (rest >= 4 && std::memcmp(text + at, "<!--", 4) == 0) return find("-->", at + 4);
    if (rest >= 9 && std::memcmp(text + at, "<![CDATA[", 9) == 0) return find("]]>", at + 9);
    if (rest >= 2 && text[at + 1] == '?') return find("?>", at + 2);
    if (rest >= 2 && text[at + 1] == '!') {
        // DOCTYPE, with an internal subset in brackets
        int depth = 0;
        for (size_t i = at + 2; i < length; ++i) {
            if (text[i] == '[') ++depth;
            if (text[i] == ']') --depth;
            // In "<!DOCTYPE a [<!ELEMENT a ANY>]>" the first '>' stands at depth 1 and is passed
            // over; the last, at depth 0, ends the markup.
            if (text[i] == '>' && depth <= 0) return i + 1;
        }
        return 0;
    }
    char quote = 0;
    for (size_t i = at + 1; i < length; ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        } else if (c == '<') {
            return 0;  // a tag never holds a bare '<'
        }
    }
    return 0;
}

std::string trimmed(const std::string &text) {
    size_t a = 0, b = text.size();
    while (a < b && isSpace(text[a])) ++a;
    while (b > a && isSpace(text[b - 1])) --b;
    return text.substr(a, b - a);
}

// What the walk knows while it reads the document.
struct XmlState {
    const KV_CurveReadOptions &options;
    Columns &columns;
    KV_CurveReadReport &report;
    // Names of the open elements, outermost first; self-closing ones never enter it.
    std::vector<std::string> stack;
    std::string entryName, entryTitle;
    int32_t dataSets = 0;
    bool selectedFound = false;
    bool inSelected = false;    // inside the chosen SASdata
    size_t selectedDepth = 0;   // its depth in the stack
    bool inRow = false;         // inside an Idata of it
    double q = NAN, intensity = NAN, sigma = NAN;
    bool rowHasSigma = false, anySigma = false, allSigma = true;
    int64_t rowLine = 0;
    // Names of the other children of Idata. As a set it counts a name once, however many rows
    // repeat it.
    std::set<std::string> extras;
    int captureField = 0;       // 1 Q, 2 I, 3 Idev, 4 Title of the entry
    std::string captured;
    int64_t captureLine = 0;
};

// Without a requested name the 0-based index decides. A name may match the SASdata, its entry or
// the entry's title, and a title counts only if it was read before the SASdata.
bool selects(const XmlState &s, const std::string &dataName, int32_t index) {
    if (s.options.dataSetName == nullptr) return index == s.options.dataSetIndex;
    const std::string wanted = s.options.dataSetName;
    return wanted == dataName || wanted == s.entryName || wanted == trimmed(s.entryTitle);
}

void setName(KV_CurveReadReport &report, const std::string &name) {
    // A longer name is cut to leave room for the terminating null.
    const size_t n = std::min(name.size(), sizeof report.dataSetName - 1);
    std::memcpy(report.dataSetName, name.data(), n);
    report.dataSetName[n] = '\0';
}

// Runs before the element is pushed, so the top of the stack is its parent and the stack size is
// the index it will get.
int32_t startElement(XmlState &s, const Tag &tag, int64_t line) {
    const std::string &name = tag.name;
    if (name == "SASentry") {
        const std::string *n = tag.attribute("name");
        s.entryName = n != nullptr ? *n : "";
        // Otherwise the title of the previous entry could select a data set in this one.
        s.entryTitle.clear();
    } else if (name == "Title" && !s.stack.empty() && s.stack.back() == "SASentry") {
        s.captureField = 4;
        s.captured.clear();
    } else if (name == "SASdata") {
        const std::string *n = tag.attribute("name");
        const std::string dataName = n != nullptr ? *n : "";
        // Every SASdata is counted, also after the choice is made, because the total is reported
        // at the end. The first match wins.
        const int32_t index = s.dataSets++;
        if (!s.selectedFound && selects(s, dataName, index)) {
            s.selectedFound = true;
            // A self-closing SASdata has no end tag to leave it by, so it is chosen but never
            // entered.
            s.inSelected = !tag.selfClosing;
            s.selectedDepth = s.stack.size();
            s.report.dataSetIndex = index;
            setName(s.report, !dataName.empty() ? dataName : !s.entryName.empty() ? s.entryName : trimmed(s.entryTitle));
        }
    } else if (s.inSelected && name == "Idata" && !s.inRow) {
        s.inRow = true;
        s.q = s.intensity = s.sigma = NAN;
        s.rowHasSigma = false;
        s.rowLine = line;
    } else if (s.inRow && !s.stack.empty() && s.stack.back() == "Idata") {
        // Only direct children of Idata reach this point; elements nested deeper are neither
        // fields nor extras.
        const int field = name == "Q" ? 1 : name == "I" ? 2 : name == "Idev" ? 3 : 0;
        if (field == 0) {
            s.extras.insert(name);
        } else {
            s.captureField = field;
            s.captured.clear();
            s.captureLine = line;
            if (field == 1) {
                const std::string *unit = tag.attribute("unit");
                if (unit != nullptr) {
                    const int32_t u = parseQUnit(unit->data(), unit->size());
                    // Rows may repeat the unit or leave it out, but two different stated units,
                    // such as 1/A and then 1/nm, are refused since one unit serves the whole
                    // column.
                    if (u < 0 || (u != KV_Q_UNIT_DEFAULT && s.columns.fileUnit != KV_Q_UNIT_DEFAULT &&
                                  u != s.columns.fileUnit)) {
                        s.report.line = line;
                        return KV_CURVE_BAD_Q_UNIT;
                    }
                    if (u != KV_Q_UNIT_DEFAULT) s.columns.fileUnit = u;
                }
            }
            if (field == 3) s.rowHasSigma = true;
        }
    }
    return KV_CURVE_OK;
}

int32_t endField(XmlState &s) {
    const int field = s.captureField;
    s.captureField = 0;
    if (field == 4) {
        s.entryTitle = s.captured;
        return KV_CURVE_OK;
    }
    const std::string text = trimmed(s.captured);
    double value = NAN;
    // An empty field is a missing value and stays NaN; text that is no number ends the read,
    // reported at the field's start tag.
    if (!text.empty() && !parseNumberToken(text.data(), text.size(), value)) {
        s.report.line = s.captureLine;
        return KV_CURVE_BAD_XML;
    }
    (field == 1 ? s.q : field == 2 ? s.intensity : s.sigma) = value;
    return KV_CURVE_OK;
}

void endRow(XmlState &s) {
    s.inRow = false;
    // One row beyond the limit is kept, so that readXmlColumns can see the excess and report that
    // row's line. Later rows are dropped.
    if (s.columns.q.size() >= static_cast<size_t>(kMaxPoints) + 1) return;
    s.columns.q.push_back(s.q);
    s.columns.intensity.push_back(s.intensity);
    // Stored even when NaN to keep the four vectors the same length; cleared at the end if no row
    // had an Idev.
    s.columns.sigma.push_back(s.sigma);
    s.columns.line.push_back(s.rowLine);
    s.anySigma = s.anySigma || s.rowHasSigma;
    s.allSigma = s.allSigma && s.rowHasSigma;
    ++s.report.rowsRead;
}

int32_t endElement(XmlState &s, const std::string &name) {
    // An end tag of any name finishes the capture, before the stack is unwound.
    if (s.captureField != 0) {
        const int32_t status = endField(s);
        if (status != KV_CURVE_OK) return status;
    }
    if (s.inRow && name == "Idata") endRow(s);
    // Tolerant: an end tag closes the innermost open element of its name
    // and whatever was left open inside it; a stray one is ignored.
    for (size_t k = s.stack.size(); k-- > 0;) {
        if (s.stack[k] != name) continue;
        s.stack.resize(k);
        // With SASroot, SASentry and SASdata open, selectedDepth is 2: closing index 2 or anything
        // outside it leaves the data set.
        if (s.inSelected && k <= s.selectedDepth) s.inSelected = false;
        // In that example Idata has index 3, so closing Q at 4 keeps the row open. An outer end
        // tag that arrives before the row's own discards the row without storing it.
        if (s.inRow && (k == 0 || s.stack.size() <= s.selectedDepth + 1)) s.inRow = false;
        break;
    }
    return KV_CURVE_OK;
}

} // namespace

bool looksLikeXml(const char *text, size_t length) {
    size_t i = 0;
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) i = 3;  // a UTF-8 byte order mark
    while (i < length && isSpace(text[i])) ++i;
    if (i >= length || text[i] != '<') return false;
    // Text curves open with headers such as "<X> <Y>": XML is an XML
    // declaration, or the CanSAS root element near the start.
    if (length - i >= 5 && std::memcmp(text + i, "<?xml", 5) == 0) return true;
    // Limits the search, so a long text file that happens to open with '<' is not scanned to its
    // end.
    const size_t window = std::min<size_t>(length - i, 4096);
    const char *end = text + i + window;
    for (const char *p = text + i; p + 7 <= end; ++p)
        if (std::memcmp(p, "SASroot", 7) == 0) return true;
    return false;
}

int32_t readXmlColumns(const char *text, size_t length, const KV_CurveReadOptions &options, Columns &columns,
                       KV_CurveReadReport &report) {
    // The values follow the order of XmlState's fields; a field added there needs its place here.
    XmlState s{options, columns, report, {}, {}, {}, 0, false, false, 0, false, NAN, NAN, NAN,
               false, false, true, 0, {}, 0, {}, 0};
    Cursor cursor(text, length);
    Tag tag;
    size_t at = 0;
    while (at < length) {
        const void *open = std::memchr(text + at, '<', length - at);
        const size_t lt = open != nullptr ? static_cast<size_t>(static_cast<const char *>(open) - text) : length;
        if (s.captureField != 0) {
            // Bounds the memory one field can take, counting all its pieces together. The line
            // reported is where the current piece begins.
            if (s.captured.size() + (lt - at) > kMaxLineBytes) {
                cursor.moveTo(at);
                report.line = cursor.line();
                return KV_CURVE_LINE_TOO_LONG;
            }
            s.captured.append(text + at, lt - at);
        }
        // Elements still open at the end of the input are tolerated, but a row without its end tag
        // is not stored.
        if (lt == length) break;
        cursor.moveTo(lt);
        const size_t end = markupEnd(text, length, lt);
        if (end == 0) {
            report.line = cursor.line();
            return KV_CURVE_BAD_XML;
        }
        at = end;
        const char second = lt + 1 < length ? text[lt + 1] : 0;
        if (second == '!' && end - lt >= 12 && std::memcmp(text + lt, "<![CDATA[", 9) == 0) {
            // The opening takes 9 bytes and the closing 3, so "<![CDATA[0.1]]>", 15 bytes long,
            // adds the 3 bytes "0.1".
            if (s.captureField != 0) s.captured.append(text + lt + 9, end - lt - 12);
            continue;
        }
        // These leave the capture running, so "0.<!-- x -->1" is read as 0.1.
        if (second == '!' || second == '?') continue;
        parseTag(text, lt, end, tag);
        int32_t status = KV_CURVE_OK;
        if (tag.end) {
            status = endElement(s, tag.name);
        } else {
            status = startElement(s, tag, cursor.line());
            if (status == KV_CURVE_OK) {
                if (tag.selfClosing) {
                    // No end tag will follow to finish the capture, and the text after the element
                    // must not be taken for its value. The field of an "<Idev/>" stays NaN.
                    s.captureField = 0;
                    // An empty Idata still counts as a row, with all its values missing.
                    if (s.inRow && tag.name == "Idata") endRow(s);
                } else {
                    s.stack.push_back(tag.name);
                }
            }
        }
        if (status != KV_CURVE_OK) return status;
        if (s.stack.size() > 10000) {
            report.line = cursor.line();
            return KV_CURVE_BAD_XML;  // no curve nests this deep
        }
    }
    report.dataSetCount = s.dataSets;
    if (s.dataSets == 0) {
        cursor.moveTo(length);
        report.line = cursor.line();
        return KV_CURVE_NO_DATA;
    }
    // There are data sets but none matches the options, which is told apart from a document
    // without any.
    if (!s.selectedFound) {
        cursor.moveTo(length);
        report.line = cursor.line();
        return KV_CURVE_NO_DATASET;
    }
    if (columns.q.empty()) {
        cursor.moveTo(length);
        report.line = cursor.line();
        return KV_CURVE_NO_DATA;
    }
    if (static_cast<int64_t>(columns.q.size()) > kMaxPoints) {
        report.line = columns.line.back();
        return KV_CURVE_TOO_MANY_POINTS;
    }
    // Without any Idev the curve has no sigma; with some, a row without one
    // is a row with a missing value.
    columns.hasSigma = s.anySigma;
    if (!s.anySigma) columns.sigma.clear();
    report.extraColumns = static_cast<int32_t>(s.extras.size());
    // Rows with Q, I, Idev and two other elements give 3 + 2 = 5 columns.
    report.columns = (s.anySigma ? 3 : 2) + report.extraColumns;
    return KV_CURVE_OK;
}

} // namespace tavrix::curve
