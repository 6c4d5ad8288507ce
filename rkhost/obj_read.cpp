// Reading an OBJ model: the single pass that checks each line and builds
// the model at once, and the entry points that choose how a text is read.
#include "obj_materials.h"
#include "obj_reader.h"
#include "input_file.h"
#include "printable.h"

#include <cstdio>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

Progress::Progress(const std::string& path, size_t total) : path_(PrintableText(path)), total_(total)
{
    enabled_ = total > (8u << 20) && isatty(fileno(stderr));
}

void Progress::Show(size_t done)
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

Progress::~Progress()
{
    if (enabled_ && shown_ >= 0)
        std::fprintf(stderr, "\r%*s\r", (int)path_.size() + 24, "");
}

static const char* const KIND_NAMES[3] = {"position", "texture coordinate", "normal"};

Reader::Reader(const std::string& path, const char* text, size_t size, ObjModel* model, std::string* error)
    : shownPath_(PrintableText(path)), text_(text), size_(size), m_(model), error_(error), progress_(path, size)
{
}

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

// How much a table holds: doubles, corners or faces.
inline size_t Reader::Held(int table) const
{
    if (place_ != nullptr)
        return place_->used[table];
    switch (table) {
    case PartPlace::POSITIONS: return m_->positions.size();
    case PartPlace::TEXCOORDS: return m_->texcoords.size();
    case PartPlace::NORMALS: return m_->normals.size();
    case PartPlace::CORNERS: return m_->corners.size();
    default: return m_->faces.size();
    }
}

// A line's numbers, the first kept of them put in table (POSITIONS,
// TEXCOORDS or NORMALS; -1 for none).
bool Reader::Numbers(const char* p, int least, int most, int kept, int table, const char* what)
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
    if (table < 0)
        return true;
    if (place_ != nullptr) {
        size_t& used = place_->used[table];
        if (place_->room[table] - used < (size_t)kept)
            return false;
        std::memcpy(place_->numbers[table] + used, values, sizeof(double) * (size_t)kept);
        used += (size_t)kept;
        return true;
    }
    std::vector<double>& into = table == PartPlace::POSITIONS   ? m_->positions
                                : table == PartPlace::TEXCOORDS ? m_->texcoords
                                                                : m_->normals;
    into.insert(into.end(), values, values + kept);
    return true;
}

template <typename T>
inline bool Reader::Put(std::vector<T>& whole, T* PartPlace::*room, PartPlace::Table table, const T& item)
{
    if (place_ == nullptr) {
        whole.push_back(item);
        return true;
    }
    size_t& used = place_->used[table];
    if (used == place_->room[table])
        return false;
    (place_->*room)[used++] = item;
    return true;
}

// given is the index as far as it is told apart (a long one saturates);
// its text in the file, from written to writtenEnd, is what a fault names.
bool Reader::Resolve(int kind, int64_t given, const char* written, const char* writtenEnd, int* index)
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
            return Fail(std::string("a face refers to ") + KIND_NAMES[kind] + " " + std::string(written, writtenEnd) +
                        ", but only " + std::to_string(count) + " come before it");
        *index = (int)(count + given);
        return true;
    }
    if (given > INT32_MAX)
        return Fail(std::string("a face refers to ") + KIND_NAMES[kind] + " " + std::string(written, writtenEnd) +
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
        const char* written = p;
        Index given = ParseIndex(&p, end, &value);
        if (given == Index::Bad || (given == Index::Absent && k != 1))
            return Fail(form);
        if (given == Index::Given) {
            if (value > 0 && value <= forward_[k].largest)
                index[k] = (int)(value - 1);  // within what was seen to be checked
            else if (!Resolve(k, value, written, p, &index[k]))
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
    const size_t first = (place_ != nullptr ? place_->firstCorner : 0) + Held(PartPlace::CORNERS);
    if (first > (size_t)INT32_MAX - 1024)
        return Fail("the model has more corners than a database can hold");
    bool textured = true;
    while (true) {
        while (p < lineEnd_ && IsBlank(*p))
            ++p;
        if (p == lineEnd_ || *p == '#')
            break;
        ObjCorner corner;
        if (!Corner(&p, &corner, &textured) || !Put(m_->corners, &PartPlace::corners, PartPlace::CORNERS, corner))
            return false;
    }
    const size_t count = (place_ != nullptr ? place_->firstCorner : 0) + Held(PartPlace::CORNERS) - first;
    if (count < 3)
        return Fail("a face needs at least three corners");
    // The texture index is settled once the materials are read.
    const ObjFace face{group_, material_, textured ? 0 : -1, (int)first, (int)count};
    return Put(m_->faces, &PartPlace::faces, PartPlace::FACES, face);
}

// A large table's pages are asked for 2 MB at a time where the system
// allows it: a fault each 4 KB costs more than the zeroing it does. Only
// the whole large pages inside the table are marked, so none is resident

// Room for what the whole text holds, judged from its first part, so that
// the tables do not grow by copying. What is reserved and not used is
// never touched, and so never resident.
void Reader::Reserve(const char* p, const char* end)
{
    const size_t sample = std::min((size_t)(end - p), (size_t)1 << 16);
    if (sample == 0 || (size_t)(end - p) < ((size_t)1 << 20))
        return;
    size_t positions = 0, texcoords = 0, normals = 0, faces = 0, corners = 0;
    const char* newline = nullptr;
    for (const char* q = p; q < p + sample;) {
        const char* line = q;
        const char* stop;
        TakeLine(&q, p + sample, &newline, &stop);
        const char* keyword;
        const char* keywordEnd;
        switch (TakeStatement(&line, stop, &keyword, &keywordEnd)) {
        case OBJ_POSITION:
            ++positions;
            break;
        case OBJ_TEXCOORD:
            ++texcoords;
            break;
        case OBJ_NORMAL:
            ++normals;
            break;
        case OBJ_FACE:
            ++faces;
            for (const char* c = line; c + 1 < stop; ++c)
                corners += IsBlank(c[0]) && !IsBlank(c[1]);
            break;
        default:
            break;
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

// A mark at the line that begins at p, once the text since the last is long enough.
inline void Reader::Mark(const char* p)
{
    const size_t at = (size_t)(p - text_);
    if (at < nextMark_)
        return;
    m_->marks.push_back(
        ObjTextMark{at, Held(PartPlace::POSITIONS) / 3, Held(PartPlace::TEXCOORDS) / 2, Held(PartPlace::FACES)});
    nextMark_ = at + OBJ_MARK_SPACING;
}

// Takes the line at *p, from line_ to lineEnd_, and moves *p past its end.
inline void Reader::Take(const char** p, const char* end, const char** newline)
{
    line_ = *p;
    TakeLine(p, end, newline, &lineEnd_);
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
        Mark(p);
        Take(&p, end, &newline);
        ++lineNumber_;
        if ((lineNumber_ & 0xffff) == 0)
            progress_.Show((size_t)(p - text));

        const char* q = line_;
        const char* keyword;
        const char* keywordEnd;
        bool ok = true;
        switch (TakeStatement(&q, lineEnd_, &keyword, &keywordEnd)) {
        case OBJ_POSITION:
            ok = Numbers(q, 3, 7, 3, PartPlace::POSITIONS, "a position needs three numbers");
            break;
        case OBJ_TEXCOORD:
            ok = Numbers(q, 1, 3, 2, PartPlace::TEXCOORDS, "a texture coordinate needs one to three numbers");
            break;
        case OBJ_FACE:
            ok = Face(q);
            break;
        case OBJ_NORMAL:
            ok = Numbers(q, 3, 3, 3, PartPlace::NORMALS, "a normal needs three numbers");
            break;
        case OBJ_PARAMETER:
            ok = Numbers(q, 1, 3, 0, -1, "a parameter vertex needs one to three numbers");
            break;
        case OBJ_GROUP:
            groupName_ = RestOfLine(q, lineEnd_);
            groupChanged_ = true;
            break;
        case OBJ_USEMTL:
            materialName_ = RestOfLine(q, lineEnd_);
            materialChanged_ = true;
            break;
        case OBJ_MTLLIB: {
            std::string libraries = RestOfLine(q, lineEnd_);
            if (!libraries.empty())
                m_->mtllibs.push_back(libraries);
            break;
        }
        case OBJ_UNKNOWN:
            ok = Fail("\"" + PrintableText(std::string(keyword, keywordEnd), true) + "\" is not an OBJ statement");
            break;
        case OBJ_BLANK:
        case OBJ_PASSED:
            break;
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
bool Reader::ReadPart(const char* p, const char* end, PartPlace* place)
{
    part_ = true;
    place_ = place;
    const char* newline = nullptr;
    while (p < end) {
        Mark(p);
        Take(&p, end, &newline);
        const char* q = line_;
        const char* keyword;
        const char* keywordEnd;
        bool ok = false;
        switch (TakeStatement(&q, lineEnd_, &keyword, &keywordEnd)) {
        case OBJ_BLANK:
            ok = true;
            break;
        case OBJ_POSITION:
            ok = Numbers(q, 3, 7, 3, PartPlace::POSITIONS, "");
            break;
        case OBJ_TEXCOORD:
            ok = Numbers(q, 1, 3, 2, PartPlace::TEXCOORDS, "");
            break;
        case OBJ_FACE:
            ok = Face(q);
            break;
        case OBJ_NORMAL:
            ok = Numbers(q, 3, 3, 3, PartPlace::NORMALS, "");
            break;
        default:
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}



// The model of bytes, which it keeps for the writer: read in parts when
// the text allows it, else in one pass; then its materials.
static bool ReadObjSource(const std::string& path, std::shared_ptr<FileBytes> source, ObjModel* model,
                          std::string* error, const ObjReadOptions& options)
{
    ObjModel m;
    if (!ReadInParts(path, source->data, source->size, &m)) {
        Reader reader(path, source->data, source->size, &m, error);
        if (!reader.Read() && !BytesWereCut(*source))
            return false;
    }
    // Kept for the writer, which reads it again in order.
    LetGoOfText(source.get());
    // What a file cut short meanwhile read as is not the model.
    if (BytesWereCut(*source)) {
        *error = PrintableText(path) + ": cannot be read: it was cut short while it was read";
        return false;
    }
    if (!ReadMaterials(path, options.readMaterials, &m, error))
        return false;
    m.source = std::move(source);
    *model = std::move(m);
    return true;
}

bool ReadObj(const std::string& path, ObjModel* model, std::string* error)
{
    std::shared_ptr<FileBytes> bytes = std::make_shared<FileBytes>();
    if (!MapRegularFile(path, bytes.get(), error))
        return false;
    return ReadObjSource(path, std::move(bytes), model, error, ObjReadOptions());
}

bool ReadObjText(const std::string& path, const std::string& text, ObjModel* model, std::string* error,
                 const ObjReadOptions& options)
{
    std::shared_ptr<FileBytes> bytes = std::make_shared<FileBytes>();
    bytes->owned = text;
    bytes->data = bytes->owned.data();
    bytes->size = bytes->owned.size();
    return ReadObjSource(path, std::move(bytes), model, error, options);
}
