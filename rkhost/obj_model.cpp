// Reading and writing OBJ models.
#include "obj_model.h"
#include "input_file.h"
#include "output_file.h"
#include "printable.h"
#include "rkstandin.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// How many threads share count items, at least least items each: at most 4.
unsigned WorkThreads(size_t count, size_t least)
{
    const unsigned cores = std::thread::hardware_concurrency();
    const size_t most = cores < 2 ? 1 : cores < 4 ? cores : 4;
    const size_t wanted = count / least;
    return (unsigned)(wanted < 1 ? 1 : wanted < most ? wanted : most);
}

// Runs work(part, first, last) over [0, count) cut in parts, one thread
// each; this thread does the first, and any a thread could not be started for.
template <typename Fn>
void InParts(size_t count, unsigned parts, const Fn& work)
{
    auto range = [&](unsigned part) {
        work(part, count * part / parts, count * (part + 1) / parts);
    };
    std::vector<std::thread> workers;
    workers.reserve(parts);
    std::vector<unsigned> left;
    left.reserve(parts);
    for (unsigned part = 1; part < parts; ++part) {
        try {
            workers.emplace_back(range, part);
        } catch (const std::system_error&) {
            left.push_back(part);
        }
    }
    range(0);
    for (unsigned part : left)
        range(part);
    for (std::thread& w : workers)
        w.join();
}

// Shows how far a long read has come, when standard error is a terminal.
class Progress {
public:
    Progress(const std::string& path, size_t total) : path_(PrintableText(path)), total_(total)
    {
        enabled_ = total > (8u << 20) && isatty(fileno(stderr));
    }
    void Show(size_t done)
    {
        if (!enabled_)
            return;
        int percent = total_ ? (int)(done * 100 / total_) : 100;
        if (percent == shown_)
            return;
        shown_ = percent;
        std::fprintf(stderr, "\r%s: reading %3d%%", path_.c_str(), percent);
        std::fflush(stderr);
    }
    ~Progress()
    {
        if (enabled_ && shown_ >= 0)
            std::fprintf(stderr, "\r%*s\r", (int)path_.size() + 24, "");
    }

private:
    std::string path_;
    size_t total_;
    int shown_ = -1;
    bool enabled_;
};

inline bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The next field of [*p, end): false at the end or at a comment.
inline bool NextField(const char** p, const char* end, const char** begin, const char** stop)
{
    const char* q = *p;
    while (q < end && IsBlank(*q))
        ++q;
    if (q == end || *q == '#') {
        *p = q;
        return false;
    }
    *begin = q;
    while (q < end && !IsBlank(*q))
        ++q;
    *stop = q;
    *p = q;
    return true;
}

// What follows the keyword, without the comment and the blanks around it.
std::string RestOfLine(const char* p, const char* end)
{
    const char* begin = nullptr;
    const char* stop = nullptr;
    const char* first = nullptr;
    const char* last = nullptr;
    while (NextField(&p, end, &begin, &stop)) {
        if (first == nullptr)
            first = begin;
        last = stop;
    }
    return first == nullptr ? std::string() : std::string(first, last);
}

// A decimal number, correctly rounded; a leading '+' is allowed. One too
// small for a double reads as zero of its sign; one too large, an infinity
// or a NaN is refused.
bool ParseNumber(const char* begin, const char* end, double* value)
{
    // Most numbers in a model have few digits and no exponent: a whole
    // number below 2^53 divided by a power of ten up to 10^22 is exact on
    // both sides, so one IEEE division rounds it correctly.
    {
        static const double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const char* q = begin;
        const bool negative = q < end && *q == '-';
        if (q < end && (*q == '-' || *q == '+'))
            ++q;
        uint64_t mantissa = 0;
        const char* digits = q;
        while (q < end && (unsigned)(*q - '0') < 10)
            mantissa = mantissa * 10 + (uint64_t)(*q++ - '0');
        const size_t whole = (size_t)(q - digits);
        size_t fraction = 0;
        if (q < end && *q == '.') {
            const char* first = ++q;
            while (q < end && (unsigned)(*q - '0') < 10)
                mantissa = mantissa * 10 + (uint64_t)(*q++ - '0');
            fraction = (size_t)(q - first);
        }
        // At most 19 digits cannot overflow; below 2^53 the whole number is exact.
        if (q == end && whole + fraction > 0 && whole + fraction <= 19 && mantissa < ((uint64_t)1 << 53) &&
            fraction <= 22) {
            const double v = (double)mantissa / POWERS[fraction];
            *value = negative ? -v : v;
            return true;
        }
    }
    const char* p = begin;
    if (p < end && *p == '+' && p + 1 < end && (p[1] == '.' || (p[1] >= '0' && p[1] <= '9')))
        ++p;
    std::from_chars_result r = std::from_chars(p, end, *value);
    if (r.ptr != end || p == end)
        return false;
    if (r.ec == std::errc::result_out_of_range) {
        std::string copy(p, end);
        double v = std::strtod(copy.c_str(), nullptr);
        if (v != 0)
            return false;
        *value = v;
        return true;
    }
    return r.ec == std::errc() && std::isfinite(*value);
}

// One index of a face corner: a non-zero whole number, negative counting
// back from the latest entry. Absent when there are no digits.
enum class Index { Absent, Bad, Given };
Index ParseIndex(const char** p, const char* end, int64_t* value)
{
    const char* q = *p;
    bool negative = q < end && *q == '-';
    if (negative)
        ++q;
    const char* digits = q;
    int64_t v = 0;
    for (; q < end && *q >= '0' && *q <= '9'; ++q)
        v = v < (int64_t)1 << 40 ? v * 10 + (*q - '0') : v;
    *p = q;
    if (q == digits)
        return negative ? Index::Bad : Index::Absent;
    if (v == 0)
        return Index::Bad;
    *value = negative ? -v : v;
    return Index::Given;
}

const char* const KIND_NAMES[3] = {"position", "texture coordinate", "normal"};

// Keywords that OBJ allows and this host passes over.
const char* const IGNORED_KEYWORDS[] = {"vp",    "s",     "l",     "p",      "cstype", "deg",      "bmat",
                                        "step",  "curv",  "curv2", "surf",   "parm",   "trim",     "hole",
                                        "scrv",  "sp",    "end",   "con",    "mg",     "bevel",    "c_interp",
                                        "d_interp", "lod", "usemap", "maplib", "shadow_obj", "trace_obj",
                                        "ctech", "stech"};

class Reader {
public:
    Reader(const std::string& path, const char* text, size_t size, ObjModel* model, std::string* error)
        : shownPath_(PrintableText(path)), text_(text), size_(size), m_(model), error_(error), progress_(path, size)
    {
    }

    bool Read();
    bool ReadPart(const char* p, const char* end);
    void TakeLine(const char** p, const char* end, const char** newline);
    int64_t Largest(int kind) const { return forward_[kind].largest; }
    void Reserve(const char* p, const char* end);
    size_t Materials() const { return materialByName_.size(); }

private:
    bool Fail(const std::string& why);
    bool FailAt(size_t lineNumber, const char* begin, const char* end, const std::string& why);
    bool Numbers(const char* p, int least, int most, int kept, std::vector<double>* into, const char* what);
    bool Face(const char* p);
    bool Corner(const char** at, ObjCorner* corner, bool* textured);
    bool Resolve(int kind, int64_t given, int* index);

    std::string shownPath_;
    const char* text_;
    size_t size_;
    ObjModel* m_;
    std::string* error_;
    Progress progress_;
    bool part_ = false;  // one part of a text read on several threads

    size_t lineNumber_ = 0;
    const char* line_ = nullptr;
    const char* lineEnd_ = nullptr;

    std::string groupName_;
    bool groupChanged_ = true;
    std::string materialName_;
    bool materialChanged_ = true;
    int group_ = -1;
    int material_ = -1;
    std::unordered_map<std::string, int> materialByName_;

    // The largest positive index of each kind, and the first line that
    // named it: an entry may come after the face that refers to it.
    struct Forward {
        int64_t largest = 0;
        size_t lineNumber = 0;
        size_t begin = 0, end = 0;
    } forward_[3];
};

bool Reader::FailAt(size_t lineNumber, const char* begin, const char* end, const std::string& why)
{
    const size_t shown = 60;
    std::string text(begin, (size_t)(end - begin) > shown ? begin + shown : end);
    *error_ = shownPath_ + ": line " + std::to_string(lineNumber) + ": \"" + PrintableText(text, true) +
              ((size_t)(end - begin) > shown ? "...\": " : "\": ") + why;
    return false;
}

bool Reader::Fail(const std::string& why)
{
    return FailAt(lineNumber_, line_, lineEnd_, why);
}

bool Reader::Numbers(const char* p, int least, int most, int kept, std::vector<double>* into, const char* what)
{
    double values[8] = {0, 0, 0};
    int n = 0;
    const char* begin;
    const char* end;
    while (NextField(&p, lineEnd_, &begin, &end)) {
        if (n == most || !ParseNumber(begin, end, &values[n]))
            return Fail(what);
        ++n;
    }
    if (n < least)
        return Fail(what);
    for (int k = 0; k < kept; ++k)
        into->push_back(values[k]);
    return true;
}

bool Reader::Resolve(int kind, int64_t given, int* index)
{
    if (part_ && given < 0)
        return false;  // counts back over what other parts hold
    if (given > 0 && given <= forward_[kind].largest) {
        *index = (int)(given - 1);
        return true;
    }
    const std::vector<double>& table = kind == 0 ? m_->positions : kind == 1 ? m_->texcoords : m_->normals;
    const int64_t count = (int64_t)(table.size() / (kind == 1 ? 2 : 3));
    if (given < 0) {
        if (count + given < 0)
            return Fail(std::string("a face refers to ") + KIND_NAMES[kind] + " " + std::to_string(given) + ", but only " +
                        std::to_string(count) + " come before it");
        *index = (int)(count + given);
        return true;
    }
    if (given > INT32_MAX)
        return Fail(std::string("a face refers to ") + KIND_NAMES[kind] + " " + std::to_string(given) +
                    ", more than a model can have");
    if (given > forward_[kind].largest) {
        forward_[kind] = Forward{given, lineNumber_, (size_t)(line_ - text_), (size_t)(lineEnd_ - text_)};
    }
    *index = (int)(given - 1);
    return true;
}

// One corner at *p, which is left at the blank or line end after it.
inline bool Reader::Corner(const char** at, ObjCorner* corner, bool* textured)
{
    static const char* const form = "a face corner is v, v/vt, v//vn or v/vt/vn, each a non-zero whole number";
    const char* p = *at;
    const char* const end = lineEnd_;
    int index[3] = {-1, -1, -1};
    for (int k = 0; k < 3; ++k) {
        int64_t value = 0;
        Index given = ParseIndex(&p, end, &value);
        if (given == Index::Bad || (given == Index::Absent && k != 1))
            return Fail(form);
        if (given == Index::Given) {
            if (value > 0 && value <= forward_[k].largest)
                index[k] = (int)(value - 1);  // within what was seen to be checked
            else if (!Resolve(k, value, &index[k]))
                return false;
        }
        if (p == end || *p != '/' || k == 2)
            break;
        ++p;
    }
    if (p != end && !IsBlank(*p))
        return Fail(form);
    *at = p;
    *corner = ObjCorner{index[0], index[1], index[2]};
    *textured = *textured && index[1] >= 0;
    return true;
}

bool Reader::Face(const char* p)
{
    if (groupChanged_) {
        if (group_ < 0 || m_->groups[(size_t)group_] != groupName_) {
            group_ = (int)m_->groups.size();
            m_->groups.push_back(groupName_);
        }
        groupChanged_ = false;
    }
    if (materialChanged_) {
        material_ = -1;
        if (!materialName_.empty()) {
            auto it = materialByName_.emplace(materialName_, (int)m_->materialNames.size()).first;
            if (it->second == (int)m_->materialNames.size())
                m_->materialNames.push_back(materialName_);
            material_ = it->second;
        }
        materialChanged_ = false;
    }
    const size_t first = m_->corners.size();
    if (first > (size_t)INT32_MAX - 1024)
        return Fail("the model has more corners than a database can hold");
    bool textured = true;
    while (true) {
        while (p < lineEnd_ && IsBlank(*p))
            ++p;
        if (p == lineEnd_ || *p == '#')
            break;
        ObjCorner corner;
        if (!Corner(&p, &corner, &textured))
            return false;
        m_->corners.push_back(corner);
    }
    const size_t count = m_->corners.size() - first;
    if (count < 3)
        return Fail("a face needs at least three corners");
    // The texture index is settled once the materials are read.
    m_->faces.push_back(ObjFace{group_, material_, textured ? 0 : -1, (int)first, (int)count});
    return true;
}

// A large table's pages are asked for 2 MB at a time where the system
// allows it: a fault each 4 KB costs more than the zeroing it does. Only
// the whole large pages inside the table are marked, so none is resident
// beyond what the table would touch anyway, save the last one begun.
template <typename T>
void LargePages(const std::vector<T>& table)
{
#if defined(MADV_HUGEPAGE)
    const uintptr_t page = (uintptr_t)2 << 20;
    const uintptr_t at = (uintptr_t)table.data();
    const uintptr_t first = (at + page - 1) & ~(page - 1);
    const uintptr_t last = (at + table.capacity() * sizeof(T)) & ~(page - 1);
    if (at != 0 && last > first)
        madvise((void*)first, last - first, MADV_HUGEPAGE);  // a hint: refused, it costs nothing
#else
    (void)table;
#endif
}

// Room for what the whole text holds, judged from its first part, so that
// the tables do not grow by copying. What is reserved and not used is
// never touched, and so never resident.
void Reader::Reserve(const char* p, const char* end)
{
    const size_t sample = std::min((size_t)(end - p), (size_t)1 << 16);
    if (sample == 0 || (size_t)(end - p) < ((size_t)1 << 20))
        return;
    size_t positions = 0, texcoords = 0, normals = 0, faces = 0, corners = 0;
    for (const char* q = p; q < p + sample;) {
        const char* line = q;
        const char* stop = (const char*)std::memchr(q, '\n', (size_t)(p + sample - q));
        stop = stop != nullptr ? stop : p + sample;
        q = stop + 1;
        if (stop - line >= 2 && line[0] == 'v' && line[1] == ' ')
            ++positions;
        else if (stop - line >= 3 && line[0] == 'v' && line[1] == 't')
            ++texcoords;
        else if (stop - line >= 3 && line[0] == 'v' && line[1] == 'n')
            ++normals;
        else if (stop - line >= 2 && line[0] == 'f' && line[1] == ' ') {
            ++faces;
            for (const char* c = line + 1; c + 1 < stop; ++c)
                corners += IsBlank(c[0]) && !IsBlank(c[1]);
        }
    }
    // The sample's share of the whole, with a margin for lines that differ.
    const double scale = (double)(end - p) / (double)sample * 1.05;
    auto room = [&](size_t n) { return (size_t)((double)n * scale) + 16; };
    // Each table no more than the text could hold, so a sample that
    // misleads costs address space only.
    m_->positions.reserve(std::min(room(positions), (size_t)(end - p) / 6) * 3);
    m_->texcoords.reserve(std::min(room(texcoords), (size_t)(end - p) / 5) * 2);
    m_->normals.reserve(std::min(room(normals), (size_t)(end - p) / 6) * 3);
    m_->faces.reserve(std::min(room(faces), (size_t)(end - p) / 8));
    m_->corners.reserve(std::min(room(corners), (size_t)(end - p) / 2));
    LargePages(m_->positions);
    LargePages(m_->texcoords);
    LargePages(m_->normals);
    LargePages(m_->faces);
    LargePages(m_->corners);
}

// Where the line at p ends: at its first "\n" or "\r". *newline keeps the
// next "\n" found, so that a text whose lines end in a lone "\r" is not
// searched to its end again for every line.
static inline const char* LineEnd(const char* p, const char* end, const char** newline)
{
    if (*newline == nullptr || *newline < p) {
        *newline = (const char*)std::memchr(p, '\n', (size_t)(end - p));
        if (*newline == nullptr)
            *newline = end;
    }
    const char* ret = (const char*)std::memchr(p, '\r', (size_t)(*newline - p));
    return ret != nullptr ? ret : *newline;
}

// Takes the line at *p, from line_ to lineEnd_, and moves *p past its end:
// "\n", "\r\n" and a lone "\r" each end a line.
void Reader::TakeLine(const char** p, const char* end, const char** newline)
{
    line_ = *p;
    const char* q = LineEnd(*p, end, newline);
    lineEnd_ = q;
    if (q < end && *q == '\r' && q + 1 < end && q[1] == '\n')
        ++q;
    if (q < end)
        ++q;
    *p = q;
}

bool Reader::Read()
{
    const char* const text = text_;
    const char* const end = text + size_;
    const unsigned char* u = (const unsigned char*)text;
    const size_t size = size_;
    // Byte order marks, and text of 16 or 32 bits a character without one.
    const char* encoding = nullptr;
    if (size >= 4 && u[0] == 0xff && u[1] == 0xfe && u[2] == 0 && u[3] == 0)
        encoding = "UTF-32 (little-endian)";
    else if (size >= 4 && u[0] == 0 && u[1] == 0 && u[2] == 0xfe && u[3] == 0xff)
        encoding = "UTF-32 (big-endian)";
    else if (size >= 2 && u[0] == 0xff && u[1] == 0xfe)
        encoding = "UTF-16 (little-endian)";
    else if (size >= 2 && u[0] == 0xfe && u[1] == 0xff)
        encoding = "UTF-16 (big-endian)";
    else if (size >= 4 && u[0] != 0 && u[1] == 0 && u[2] == 0 && u[3] == 0)
        encoding = "UTF-32 (little-endian)";
    else if (size >= 4 && u[0] == 0 && u[1] == 0 && u[2] == 0 && u[3] != 0)
        encoding = "UTF-32 (big-endian)";
    else if (size >= 2 && u[0] != 0 && u[1] == 0)
        encoding = "UTF-16 (little-endian)";
    else if (size >= 2 && u[0] == 0 && u[1] != 0)
        encoding = "UTF-16 (big-endian)";
    if (encoding != nullptr) {
        *error_ = shownPath_ + ": is " + encoding + " text; OBJ files are read as UTF-8";
        return false;
    }
    const char* p = text;
    if (size >= 3 && u[0] == 0xef && u[1] == 0xbb && u[2] == 0xbf)
        p += 3;
    Reserve(p, end);

    const char* newline = nullptr;
    while (p < end) {
        TakeLine(&p, end, &newline);
        ++lineNumber_;
        if ((lineNumber_ & 0xffff) == 0)
            progress_.Show((size_t)(p - text));

        const char* q = line_;
        const char* keyword;
        const char* keywordEnd;
        if (!NextField(&q, lineEnd_, &keyword, &keywordEnd))
            continue;
        const size_t length = (size_t)(keywordEnd - keyword);
        auto is = [&](const char* word, size_t n) { return length == n && std::memcmp(keyword, word, n) == 0; };
        bool ok = true;
        if (is("v", 1))
            ok = Numbers(q, 3, 7, 3, &m_->positions, "a position needs three numbers");
        else if (is("vt", 2))
            ok = Numbers(q, 1, 3, 2, &m_->texcoords, "a texture coordinate needs one to three numbers");
        else if (is("f", 1))
            ok = Face(q);
        else if (is("vn", 2))
            ok = Numbers(q, 3, 3, 3, &m_->normals, "a normal needs three numbers");
        else if (is("vp", 2)) {
            std::vector<double> ignored;
            ok = Numbers(q, 1, 3, 0, &ignored, "a parameter vertex needs one to three numbers");
        } else if (is("g", 1) || is("o", 1)) {
            groupName_ = RestOfLine(q, lineEnd_);
            groupChanged_ = true;
        } else if (is("usemtl", 6)) {
            materialName_ = RestOfLine(q, lineEnd_);
            materialChanged_ = true;
        } else if (is("mtllib", 6)) {
            std::string libraries = RestOfLine(q, lineEnd_);
            if (!libraries.empty())
                m_->mtllibs.push_back(libraries);
        } else {
            bool known = false;
            for (const char* k : IGNORED_KEYWORDS)
                known = known || is(k, std::strlen(k));
            if (!known)
                ok = Fail("\"" + PrintableText(std::string(keyword, length), true) + "\" is not an OBJ statement");
        }
        if (!ok)
            return false;
    }
    for (int k = 0; k < 3; ++k) {
        const std::vector<double>& table = k == 0 ? m_->positions : k == 1 ? m_->texcoords : m_->normals;
        const int64_t count = (int64_t)(table.size() / (k == 1 ? 2 : 3));
        const Forward& f = forward_[k];
        if (f.largest > count)
            return FailAt(f.lineNumber, text + f.begin, text + f.end,
                          std::string("a face refers to ") + KIND_NAMES[k] + " " + std::to_string(f.largest) +
                              ", but the file has only " + std::to_string(count));
    }
    if (m_->faces.empty()) {
        *error_ = shownPath_ + ": has no faces";
        return false;
    }
    return true;
}

// One part of a large text, on a thread of its own: positions, u,v,
// normals and faces with positive indices only. Anything else, or anything
// wrong, gives up; the text is then read again in one pass, which tells
// what is wrong as it always did.
bool Reader::ReadPart(const char* p, const char* end)
{
    part_ = true;
    Reserve(p, end);
    const char* newline = nullptr;
    while (p < end) {
        TakeLine(&p, end, &newline);
        const char* q = line_;
        const char* keyword;
        const char* keywordEnd;
        if (!NextField(&q, lineEnd_, &keyword, &keywordEnd))
            continue;
        const size_t length = (size_t)(keywordEnd - keyword);
        bool ok = false;
        if (length == 1 && keyword[0] == 'v')
            ok = Numbers(q, 3, 7, 3, &m_->positions, "");
        else if (length == 2 && keyword[0] == 'v' && keyword[1] == 't')
            ok = Numbers(q, 1, 3, 2, &m_->texcoords, "");
        else if (length == 1 && keyword[0] == 'f')
            ok = Face(q);
        else if (length == 2 && keyword[0] == 'v' && keyword[1] == 'n')
            ok = Numbers(q, 3, 3, 3, &m_->normals, "");
        if (!ok)
            return false;
    }
    return true;
}


bool IsAbsolute(const std::string& path)
{
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
           (path.size() > 2 && path[1] == ':' && (path[2] == '/' || path[2] == '\\'));
}

// The image file of a map_Kd statement: what follows its options.
std::string MapFile(const char* p, const char* end)
{
    const char* begin;
    const char* stop;
    const char* q = p;
    while (true) {
        const char* before = q;
        if (!NextField(&q, end, &begin, &stop))
            return std::string();
        std::string option(begin, stop);
        int arguments = 0;
        if (option == "-blendu" || option == "-blendv" || option == "-cc" || option == "-clamp" || option == "-imfchan" ||
            option == "-texres" || option == "-bm" || option == "-boost" || option == "-type")
            arguments = 1;
        else if (option == "-mm")
            arguments = 2;
        else if (option == "-o" || option == "-s" || option == "-t")
            arguments = -3;  // up to three numbers
        else
            return RestOfLine(before, end);
        for (int i = 0; i < (arguments < 0 ? -arguments : arguments); ++i) {
            const char* save = q;
            if (!NextField(&q, end, &begin, &stop))
                return std::string();
            double ignored;
            if (arguments < 0 && i > 0 && !ParseNumber(begin, stop, &ignored)) {
                q = save;
                break;
            }
        }
    }
}

struct LibraryMaterial {
    int index;            // in the order the libraries define them
    std::string texture;  // resolved map_Kd, or empty
};

// Reads one material library's newmtl and map_Kd statements.
void ReadLibrary(const std::string& text, const std::string& folder, std::unordered_map<std::string, LibraryMaterial>* all,
                 int* next)
{
    const char* p = text.data();
    const char* end = p + text.size();
    if (text.size() >= 3 && std::memcmp(p, "\xef\xbb\xbf", 3) == 0)
        p += 3;
    LibraryMaterial* current = nullptr;
    while (p < end) {
        const char* line = p;
        while (p < end && *p != '\n' && *p != '\r')
            ++p;
        const char* lineEnd = p;
        if (p < end && *p == '\r' && p + 1 < end && p[1] == '\n')
            ++p;
        if (p < end)
            ++p;
        const char* q = line;
        const char* keyword;
        const char* keywordEnd;
        if (!NextField(&q, lineEnd, &keyword, &keywordEnd))
            continue;
        std::string word(keyword, keywordEnd);
        if (word == "newmtl") {
            auto placed = all->emplace(RestOfLine(q, lineEnd), LibraryMaterial{*next, std::string()});
            ++*next;
            current = placed.second ? &placed.first->second : nullptr;  // the first definition holds
        } else if (word == "map_Kd" && current != nullptr) {
            std::string file = MapFile(q, lineEnd);
            current->texture = file.empty() || IsAbsolute(file) ? file : folder + file;
        }
    }
}

} // namespace

static bool ReadObjBytes(const std::string& path, const char* text, size_t size, ObjModel* model, std::string* error,
                         const ObjReadOptions& options, void* mapped = nullptr);

bool ReadObj(const std::string& path, ObjModel* model, std::string* error)
{
    FileBytes bytes;
    if (!MapRegularFile(path, &bytes, error))
        return false;
    return ReadObjBytes(path, bytes.data, bytes.size, model, error, ObjReadOptions(), bytes.mapped);
}

bool ReadObjText(const std::string& path, const std::string& text, ObjModel* model, std::string* error,
                 const ObjReadOptions& options)
{
    return ReadObjBytes(path, text.data(), text.size(), model, error, options);
}

// A large text read in parts on a few threads, when it holds nothing but
// positions, u,v, normals and faces with positive indices that the file
// holds: the model is then the one a single pass makes. False, with
// *model untouched, when the text is not such or is not large.
static bool ReadInParts(const std::string& path, const char* text, size_t size, ObjModel* model, void* mapped)
{
    const unsigned char* u = (const unsigned char*)text;
    // No byte order mark nor wide text: those the single pass tells.
    if (size < ((size_t)32 << 20) || u[0] == 0 || u[0] >= 0x80 || u[1] == 0)
        return false;
    const unsigned threads = WorkThreads(size, (size_t)8 << 20);
    if (threads < 2)
        return false;
    // Many more parts than threads, so that the part being joined to the
    // model is a small share of it.
    const unsigned count = 16;
    std::vector<size_t> cut(count + 1, size);
    cut[0] = 0;
    for (unsigned k = 1; k < count; ++k) {
        size_t at = std::max(cut[k - 1], size / count * k);
        const char* newline = at < size ? (const char*)std::memchr(text + at, '\n', size - at) : nullptr;
        cut[k] = newline != nullptr ? (size_t)(newline - text) + 1 : size;
    }
    std::vector<ObjModel> parts(count);
    std::vector<int64_t> largest(count * 3, 0);
    std::vector<unsigned char> read(count, 0);
    std::atomic<unsigned> next(0);
    InParts(threads, threads, [&](unsigned, size_t, size_t) {
        for (unsigned k = next++; k < count; k = next++) {
            try {
                std::string ignored;
                Reader reader(path, text + cut[k], cut[k + 1] - cut[k], &parts[k], &ignored);
                read[k] = reader.ReadPart(text + cut[k], text + cut[k + 1]);
                for (int kind = 0; kind < 3; ++kind)
                    largest[k * 3 + kind] = reader.Largest(kind);
            } catch (const std::bad_alloc&) {
                read[k] = 0;
            }
            if (!read[k])
                next = count;  // the rest would be read for nothing
        }
    });
    size_t positions = 0, texcoords = 0, normals = 0, corners = 0, faces = 0;
    int64_t most[3] = {0, 0, 0};
    for (unsigned k = 0; k < count; ++k) {
        if (!read[k])
            return false;
        positions += parts[k].positions.size();
        texcoords += parts[k].texcoords.size();
        normals += parts[k].normals.size();
        corners += parts[k].corners.size();
        faces += parts[k].faces.size();
        for (int kind = 0; kind < 3; ++kind)
            most[kind] = std::max(most[kind], largest[k * 3 + kind]);
    }
    if (faces == 0 || corners > (size_t)INT32_MAX / 2 || most[0] > (int64_t)(positions / 3) ||
        most[1] > (int64_t)(texcoords / 2) || most[2] > (int64_t)(normals / 3))
        return false;
    // The text is not looked at again: a file's mapped pages are let go
    // before the parts are joined, so that the two are never held at once.
#if defined(MADV_DONTNEED)
    if (mapped != nullptr)
        madvise(mapped, size, MADV_DONTNEED);
#else
    (void)mapped;
#endif
    ObjModel m;
    m.positions.reserve(positions);
    m.texcoords.reserve(texcoords);
    m.normals.reserve(normals);
    m.corners.reserve(corners);
    m.faces.reserve(faces);
    LargePages(m.positions);
    LargePages(m.texcoords);
    LargePages(m.normals);
    LargePages(m.corners);
    LargePages(m.faces);
    m.groups.push_back(std::string());
    // Each part joined and let go at once, so that no more than one is held twice.
    for (ObjModel& part : parts) {
        const int first = (int)m.corners.size();
        m.positions.insert(m.positions.end(), part.positions.begin(), part.positions.end());
        std::vector<double>().swap(part.positions);
        m.texcoords.insert(m.texcoords.end(), part.texcoords.begin(), part.texcoords.end());
        std::vector<double>().swap(part.texcoords);
        m.normals.insert(m.normals.end(), part.normals.begin(), part.normals.end());
        std::vector<double>().swap(part.normals);
        m.corners.insert(m.corners.end(), part.corners.begin(), part.corners.end());
        std::vector<ObjCorner>().swap(part.corners);
        for (ObjFace face : part.faces) {
            face.firstCorner += first;
            m.faces.push_back(face);
        }
        std::vector<ObjFace>().swap(part.faces);
    }
    *model = std::move(m);
    return true;
}

static bool ReadObjBytes(const std::string& path, const char* text, size_t size, ObjModel* model, std::string* error,
                         const ObjReadOptions& options, void* mapped)
{
    ObjModel m;
    if (!ReadInParts(path, text, size, &m, mapped)) {
        Reader reader(path, text, size, &m, error);
        if (!reader.Read())
            return false;
    }

    // Materials: each face with u,v takes its material's index in the
    // libraries, 0 when it has none or the libraries do not define it.
    std::unordered_map<std::string, LibraryMaterial> library;
    if (options.readMaterials && !m.materialNames.empty()) {
        int next = 0;
        std::vector<std::string> seen;
        const std::string folder = FolderOf(path);
        for (const std::string& line : m.mtllibs) {
            const char* p = line.data();
            const char* end = p + line.size();
            const char* begin;
            const char* stop;
            while (NextField(&p, end, &begin, &stop)) {
                std::string name(begin, stop);
                std::string file = IsAbsolute(name) ? name : folder + name;
                bool again = false;
                for (const std::string& s : seen)
                    again = again || s == file;
                if (again)
                    continue;
                seen.push_back(file);
                struct stat info;
                if (stat(file.c_str(), &info) != 0 && errno == ENOENT) {
                    m.warnings.push_back(PrintableText(file) + ": material library not found; its materials get texture 0");
                    continue;
                }
                std::string bytes, why;
                if (!ReadRegularFile(file, &bytes, &why)) {
                    *error = PrintableText(path) + ": mtllib " + why;
                    return false;
                }
                ReadLibrary(bytes, FolderOf(file), &library, &next);
            }
        }
    }
    m.materialTextures.assign(m.materialNames.size(), std::string());
    std::vector<int32_t> textureOf(m.materialNames.size(), 0);
    for (size_t i = 0; i < m.materialNames.size(); ++i) {
        auto it = library.find(m.materialNames[i]);
        if (it != library.end()) {
            textureOf[i] = it->second.index;
            m.materialTextures[i] = it->second.texture;
        }
    }
    for (ObjFace& face : m.faces)
        if (face.texture >= 0 && face.material >= 0)
            face.texture = textureOf[(size_t)face.material];
    *model = std::move(m);
    return true;
}

ModelRecords BuildDatabase(const ObjModel& model)
{
    ModelRecords r;
    r.db = rksNewDatabase();
    r.polygons.reserve(model.faces.size());
    r.corners.reserve(model.corners.size());
    for (const ObjFace& face : model.faces) {
        RecordHandle poly = rksAddPolygon(r.db, face.texture);
        r.polygons.push_back(poly);
        for (int c = face.firstCorner; c < face.firstCorner + face.cornerCount; ++c) {
            const ObjCorner& corner = model.corners[(size_t)c];
            const double* p = &model.positions[(size_t)corner.position * 3];
            float u = 0, v = 0;
            if (corner.texcoord >= 0) {
                u = (float)model.texcoords[(size_t)corner.texcoord * 2];
                v = (float)model.texcoords[(size_t)corner.texcoord * 2 + 1];
            }
            r.corners.push_back(rksAddVertex(poly, p[0], p[1], p[2], u, v));
        }
    }
    return r;
}

namespace {

// Text gathered in a buffer and handed to the output in large writes.
class TextOut {
public:
    explicit TextOut(OutputFile* out) : out_(out) {}
    explicit TextOut(std::string* sink) : sink_(sink) {}
    ~TextOut() { delete[] buffer_; }
    bool Ok() const { return ok_; }
    void Need(size_t n)
    {
        if (used_ + n > SIZE)
            Flush();
    }
    void Put(const char* text, size_t n)
    {
        if (n > SIZE / 2) {
            Flush();
            if (sink_ != nullptr)
                sink_->append(text, n);
            else
                ok_ = ok_ && WriteOutput(out_, text, n);
            return;
        }
        Need(n);
        std::memcpy(buffer_ + used_, text, n);
        used_ += n;
    }
    void Put(const char* text) { Put(text, std::strlen(text)); }
    void Put(const std::string& text) { Put(text.data(), text.size()); }
    void Char(char c)
    {
        Need(1);
        buffer_[used_++] = c;
    }
    template <typename T>
    void Number(T value)
    {
        Need(48);
        std::to_chars_result r = std::to_chars(buffer_ + used_, buffer_ + used_ + 48, value);
        used_ = (size_t)(r.ptr - buffer_);
    }
    // A double as the shortest text that reads back to it. A whole number
    // below 100000 is its digits, as to_chars would write it, only sooner.
    void Double(double value)
    {
        if (value > -100000.0 && value < 100000.0 && value == (double)(int)value && (value != 0 || !std::signbit(value))) {
            Number((int)value);
            return;
        }
        if (!ShortDecimal(value))
            Number(value);
    }
    // Between 0.001 and 100000 to_chars writes fixed notation; when the
    // value reads back from at most 7 decimals, those digits, less their
    // trailing zeros, are its text: any shorter decimal that read back to
    // it would be this one.
    bool ShortDecimal(double value)
    {
        const double a = std::fabs(value);
        if (!(a >= 0.001 && a < 100000.0))
            return false;
        const double scaled = std::nearbyint(a * 1e7);
        if (scaled / 1e7 != a)
            return false;
        uint64_t n = (uint64_t)scaled;
        int decimals = 7;
        while (decimals > 0 && n % 10 == 0) {
            n /= 10;
            --decimals;
        }
        char digits[24];
        int count = 0;
        do {
            digits[count++] = (char)('0' + n % 10);
            n /= 10;
        } while (n != 0);
        while (count <= decimals)
            digits[count++] = '0';
        Need(32);
        char* p = buffer_ + used_;
        if (value < 0)
            *p++ = '-';
        for (int i = count - 1; i >= 0; --i) {
            *p++ = digits[i];
            if (i == decimals && decimals > 0)
                *p++ = '.';
        }
        used_ = (size_t)(p - buffer_);
        return true;
    }
    // A float as the shortest text that reads back to it; read as a
    // double and then narrowed, it gives the same float, as a double has
    // more than twice a float's digits.
    void Float(float value) { Number(value); }
    void Flush()
    {
        if (used_ > 0 && sink_ != nullptr)
            sink_->append(buffer_, used_);
        else if (used_ > 0)
            ok_ = ok_ && WriteOutput(out_, buffer_, used_);
        used_ = 0;
    }

private:
    static const size_t SIZE = 1 << 20;
    OutputFile* out_ = nullptr;
    std::string* sink_ = nullptr;  // text gathered for a later write, instead of out_
    char* buffer_ = new char[SIZE];
    size_t used_ = 0;
    bool ok_ = true;
};

// Writes put(text, i) for i in [0, count): batches are formatted on a few
// threads at once and written in their order, so the bytes are those of a
// single pass, whatever the number of threads.
template <typename Fn>
void PutInOrder(TextOut& out, size_t count, const Fn& put)
{
    const size_t batch = 65536;
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned threads = count < 2 * batch ? 1 : cores < 2 ? 1 : cores < 4 ? cores : 4;
    if (threads == 1) {
        for (size_t i = 0; i < count; ++i)
            put(out, i);
        return;
    }
    // While the threads format one round of batches, this one writes the
    // round before.
    std::vector<std::string> ready(threads), next(threads);
    std::atomic<bool> failed(false);
    auto work = [&](unsigned t, size_t start) {
        try {
            next[t].clear();
            TextOut part(&next[t]);
            const size_t first = std::min(count, start + t * batch), last = std::min(count, first + batch);
            for (size_t i = first; i < last; ++i)
                put(part, i);
            part.Flush();
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    };
    for (size_t start = 0;; start += batch * threads) {
        const bool more = start < count;
        std::vector<std::thread> workers;
        workers.reserve(threads);
        std::vector<unsigned> left;  // batches no thread could be started for
        left.reserve(threads);
        for (unsigned t = 0; more && t < threads; ++t) {
            try {
                workers.emplace_back(work, t, start);
            } catch (const std::system_error&) {
                left.push_back(t);
            }
        }
        for (std::string& text : ready)
            out.Put(text);
        for (unsigned t : left)
            work(t, start);
        for (std::thread& w : workers)
            w.join();
        if (failed)
            throw std::bad_alloc();
        if (!more)
            break;
        std::swap(ready, next);
    }
}

// Where a table entry of the file stands in the output.
enum : int { UNUSED = -1, KEPT = -2 };  // else: the first corner that changed it

// The current values of a table (positions or u,v) and the entries that
// corners which no longer agree with their entry need: chained per file
// entry, so that a million of them cost little more than their values.
template <int N>
struct Table {
    std::vector<int> state;       // per file entry: UNUSED, KEPT or the owning corner
    std::vector<double> values;   // per file entry: the value it is written with
    std::vector<int> firstExtra;  // per file entry: its first extra entry or -1; empty while there is none
    std::vector<double> extra;    // entries after the file's
    std::vector<int> nextExtra;   // per extra entry: the next of the same file entry, or -1
    size_t entries = 0;

    // Bit for bit, so that a zero keeps its sign.
    static bool Same(const double* a, const double* b) { return std::memcmp(a, b, sizeof(double) * N) == 0; }
    // The output index of a corner of file entry index with value now.
    int Find(int index, const double* now) const
    {
        if (Same(&values[(size_t)index * N], now))
            return index;
        if (!firstExtra.empty())
            for (int e = firstExtra[(size_t)index]; e >= 0; e = nextExtra[(size_t)e])
                if (Same(&extra[(size_t)e * N], now))
                    return (int)entries + e;
        return -1;
    }
    void Add(int index, const double* now)
    {
        if (firstExtra.empty())
            firstExtra.assign(entries, -1);
        int e = (int)nextExtra.size();
        extra.insert(extra.end(), now, now + N);
        nextExtra.push_back(firstExtra[(size_t)index]);
        firstExtra[(size_t)index] = e;
    }
};

struct CornerValues {
    double position[3];
    double uv[2];     // as floats, widened
    bool uvKept;      // the file's u,v, both still as the host holds them
};

inline void Fetch(const ObjModel& model, const ModelRecords& records, size_t c, CornerValues* v)
{
    Coord3d p;
    TexCoord t;
    rksVertexValues(records.corners[c], &p, &t);
    v->position[0] = p.x;
    v->position[1] = p.y;
    v->position[2] = p.z;
    v->uv[0] = t.u;
    v->uv[1] = t.v;
    const int tc = model.corners[c].texcoord;
    v->uvKept = false;
    if (tc >= 0) {
        const double* file = &model.texcoords[(size_t)tc * 2];
        const float fu = (float)file[0], fv = (float)file[1];
        if (std::memcmp(&fu, &t.u, sizeof fu) == 0 && std::memcmp(&fv, &t.v, sizeof fv) == 0) {
            // A u,v the host did not change is written as the file had it.
            v->uv[0] = file[0];
            v->uv[1] = file[1];
            v->uvKept = true;
        }
    }
}

} // namespace

bool WriteObj(const std::string& path, const ObjModel& model, const ModelRecords& records, std::string* error)
{
    OutputFile output;
    if (!OpenOutput(path, &output, error))
        return false;
    if (!WriteObjTo(&output, model, records, error)) {
        DiscardOutput(&output);
        return false;
    }
    return CommitOutput(&output, error);
}

bool WriteObjTo(OutputFile* output, const ObjModel& model, const ModelRecords& records, std::string* error)
{
    const std::string& path = output->path;
    const size_t n = model.corners.size();
    Table<3> pos;
    Table<2> tex;
    pos.entries = model.positions.size() / 3;
    tex.entries = model.texcoords.size() / 2;
    pos.state.assign(pos.entries, UNUSED);
    tex.state.assign(tex.entries, UNUSED);
    pos.values = model.positions;
    tex.values = model.texcoords;

    // First pass: which entries some corner still agrees with, and what
    // the others take: the value of their first changed corner. Nothing is
    // written if any value is not finite.
    CornerValues v;
    // Kept: the file's value; as entry: the value its entry is written with.
    enum : unsigned char { POSITION_KEPT = 1, UV_KEPT = 2, POSITION_AS_ENTRY = 4, UV_AS_ENTRY = 8 };
    std::vector<unsigned char> kept(n, 0);  // what each corner still has of the file
    // The values are looked at on a few threads, each corner on its own;
    // the first corner that is not finite is the one told.
    const unsigned parts = WorkThreads(n, 1 << 16);
    std::vector<size_t> firstBad(parts, n);
    std::vector<int> badKind(parts, 0);
    InParts(n, parts, [&](unsigned part, size_t first, size_t last) {
        CornerValues now;
        for (size_t c = first; c < last; ++c) {
            Fetch(model, records, c, &now);
            const ObjCorner& corner = model.corners[c];
            for (int k = 0; k < 5; ++k) {
                const double x = k < 3 ? now.position[k] : now.uv[k - 3];
                if (!std::isfinite(x) && (k < 3 || corner.texcoord >= 0)) {
                    firstBad[part] = c;
                    badKind[part] = k;
                    return;
                }
            }
            unsigned char bits = pos.Same(now.position, &model.positions[(size_t)corner.position * 3]) ? POSITION_KEPT : 0;
            if (corner.texcoord < 0 || now.uvKept)
                bits |= UV_KEPT;
            kept[c] = bits;
        }
    });
    for (unsigned part = 0; part < parts; ++part)
        if (firstBad[part] < n) {
            const size_t c = firstBad[part];
            *error = PrintableText(path) + ": not written: corner " + std::to_string(c + 1) + " has a " +
                     (badKind[part] < 3 ? "position" : "u,v") + " that is not a finite number";
            return false;
        }
    for (size_t c = 0; c < n; ++c) {
        const ObjCorner& corner = model.corners[c];
        int& ps = pos.state[(size_t)corner.position];
        if (kept[c] & POSITION_KEPT)
            ps = KEPT;
        else if (ps == UNUSED)
            ps = (int)c;
        if (corner.texcoord >= 0) {
            int& ts = tex.state[(size_t)corner.texcoord];
            if (kept[c] & UV_KEPT)
                ts = KEPT;
            else if (ts == UNUSED)
                ts = (int)c;
        }
    }
    // A corner agrees with its entries, without a look at its values, when
    // it kept the file's value of an entry that is kept, or owns the entry.
    auto agrees = [&](size_t c) {
        const ObjCorner& corner = model.corners[c];
        const int ps = pos.state[(size_t)corner.position];
        const int ts = corner.texcoord >= 0 ? tex.state[(size_t)corner.texcoord] : KEPT;
        return ((ps == KEPT && (kept[c] & POSITION_KEPT)) || ps == (int)c) &&
               ((ts == KEPT && (kept[c] & UV_KEPT)) || ts == (int)c);
    };
    InParts(pos.entries, WorkThreads(pos.entries, 1 << 16), [&](unsigned, size_t first, size_t last) {
        CornerValues now;
        for (size_t i = first; i < last; ++i)
            if (pos.state[i] >= 0) {
                Fetch(model, records, (size_t)pos.state[i], &now);
                std::memcpy(&pos.values[i * 3], now.position, sizeof now.position);
            }
    });
    InParts(tex.entries, WorkThreads(tex.entries, 1 << 16), [&](unsigned, size_t first, size_t last) {
        CornerValues now;
        for (size_t i = first; i < last; ++i)
            if (tex.state[i] >= 0) {
                Fetch(model, records, (size_t)tex.state[i], &now);
                std::memcpy(&tex.values[i * 2], now.uv, sizeof now.uv);
            }
    });
    // Second pass: the entries of corners that agree with neither. Those
    // with the value their entry is written with are found on a few
    // threads; the rest, in order, so that new entries come in corner order.
    InParts(n, parts, [&](unsigned, size_t first, size_t last) {
        CornerValues now;
        for (size_t c = first; c < last; ++c) {
            if (agrees(c))
                continue;
            Fetch(model, records, c, &now);
            const ObjCorner& corner = model.corners[c];
            if (pos.Same(now.position, &pos.values[(size_t)corner.position * 3]))
                kept[c] |= POSITION_AS_ENTRY;
            if (corner.texcoord < 0 || tex.Same(now.uv, &tex.values[(size_t)corner.texcoord * 2]))
                kept[c] |= UV_AS_ENTRY;
        }
    });
    for (size_t c = 0; c < n; ++c) {
        if ((kept[c] & (POSITION_AS_ENTRY | UV_AS_ENTRY)) == (POSITION_AS_ENTRY | UV_AS_ENTRY) || agrees(c))
            continue;
        const ObjCorner& corner = model.corners[c];
        Fetch(model, records, c, &v);
        if (!(kept[c] & POSITION_AS_ENTRY) && pos.Find(corner.position, v.position) < 0)
            pos.Add(corner.position, v.position);
        if (!(kept[c] & UV_AS_ENTRY) && tex.Find(corner.texcoord, v.uv) < 0)
            tex.Add(corner.texcoord, v.uv);
    }

    TextOut out(output);
    out.Put("# written by rkhost\n");
    for (const std::string& lib : model.mtllibs) {
        out.Put("mtllib ");
        out.Put(lib);
        out.Char('\n');
    }
    auto position = [](TextOut& o, const double* p) {
        o.Put("v ", 2);
        o.Double(p[0]);
        o.Char(' ');
        o.Double(p[1]);
        o.Char(' ');
        o.Double(p[2]);
        o.Char('\n');
    };
    PutInOrder(out, pos.entries, [&](TextOut& o, size_t i) { position(o, &pos.values[i * 3]); });
    for (size_t i = 0; i < pos.extra.size(); i += 3)
        position(out, &pos.extra[i]);
    // u,v the file had are written as its doubles; new ones as floats.
    auto texcoord = [](TextOut& o, const double* t, bool asFile) {
        o.Put("vt ", 3);
        if (asFile)
            o.Double(t[0]);
        else
            o.Float((float)t[0]);
        o.Char(' ');
        if (asFile)
            o.Double(t[1]);
        else
            o.Float((float)t[1]);
        o.Char('\n');
    };
    PutInOrder(out, tex.entries, [&](TextOut& o, size_t i) { texcoord(o, &tex.values[i * 2], tex.state[i] < 0); });
    for (size_t i = 0; i < tex.extra.size(); i += 2)
        texcoord(out, &tex.extra[i], false);
    for (size_t i = 0; i + 2 < model.normals.size(); i += 3) {
        out.Put("vn ", 3);
        out.Double(model.normals[i]);
        out.Char(' ');
        out.Double(model.normals[i + 1]);
        out.Char(' ');
        out.Double(model.normals[i + 2]);
        out.Char('\n');
    }
    // Faces: each corner's index found again from its value. A face's
    // group and material lines depend only on the face before it.
    PutInOrder(out, model.faces.size(), [&](TextOut& o, size_t f) {
        const ObjFace& face = model.faces[f];
        const int group = f > 0 ? model.faces[f - 1].group : -1;
        const int material = f > 0 ? model.faces[f - 1].material : -1;
        if (face.group != group) {
            const std::string& name = model.groups[(size_t)face.group];
            if (!name.empty() || group >= 0) {
                o.Put(name.empty() ? "g" : "g ");
                o.Put(name);
                o.Char('\n');
            }
        }
        if (face.material != material) {
            o.Put(face.material >= 0 ? "usemtl " : "usemtl");
            if (face.material >= 0)
                o.Put(model.materialNames[(size_t)face.material]);
            o.Char('\n');
        }
        o.Char('f');
        CornerValues now;
        for (int c = face.firstCorner; c < face.firstCorner + face.cornerCount; ++c) {
            const ObjCorner& corner = model.corners[(size_t)c];
            int pi = corner.position, ti = corner.texcoord;
            const unsigned char bits = kept[(size_t)c];
            if ((bits & (POSITION_AS_ENTRY | UV_AS_ENTRY)) != (POSITION_AS_ENTRY | UV_AS_ENTRY) && !agrees((size_t)c)) {
                Fetch(model, records, (size_t)c, &now);
                if (!(bits & POSITION_AS_ENTRY))
                    pi = pos.Find(corner.position, now.position);
                if (!(bits & UV_AS_ENTRY))
                    ti = tex.Find(corner.texcoord, now.uv);
            }
            o.Char(' ');
            o.Number(pi + 1);
            if (corner.texcoord >= 0 || corner.normal >= 0)
                o.Char('/');
            if (corner.texcoord >= 0)
                o.Number(ti + 1);
            if (corner.normal >= 0) {
                o.Char('/');
                o.Number(corner.normal + 1);
            }
        }
        o.Char('\n');
    });
    out.Flush();  // a failed write is kept in output->writeError for the commit to tell
    return true;
}

bool ParseIndexList(const std::string& text, int limit, std::vector<int>* indices, std::string* error)
{
    if (text.empty()) {
        *error = "the list is empty";
        return false;
    }
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t dash = item.find('-');
        auto number = [&](const std::string& s, long* value) {
            if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
                return false;
            *value = std::strtol(s.c_str(), nullptr, 10);
            return true;
        };
        long first = 0, last = 0;
        bool ok = dash == std::string::npos ? number(item, &first) && (last = first, true)
                                            : number(item.substr(0, dash), &first) && number(item.substr(dash + 1), &last);
        if (!ok) {
            *error = "\"" + item + "\" is not a number or a range like 7-9";
            return false;
        }
        if (first < 1 || last < first) {
            *error = "\"" + item + "\" is not a range of 1-based indices";
            return false;
        }
        if (last > limit) {
            *error = std::to_string(last) + " is out of range: there " + (limit == 1 ? "is" : "are") + " only " +
                     std::to_string(limit);
            return false;
        }
        for (long i = first; i <= last; ++i)
            indices->push_back((int)i);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return true;
}
