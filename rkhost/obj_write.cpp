// Writing an OBJ model back: the file's own text, with only what the run
// changed changed.
#include "obj_model.h"
#include "input_file.h"
#include "obj_text.h"
#include "output_file.h"
#include "printable.h"
#include "protocol.h"
#include "rkstandin.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// A piece of the output made in memory, on a thread of its own; its
// bytes are kept for the next piece made in its place.
struct Piece {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t used = 0;
    uint64_t sum = 0;  // Checksum(bytes, used, 0), when the output takes it
    // Room for about size bytes, had at once rather than by growing.
    void Expect(size_t size)
    {
        if (capacity >= size)
            return;
        bytes.reset(new char[size]);
        capacity = size;
    }
};

// Text gathered in a buffer and handed to the output in large writes, or
// gathered whole in a piece.
class TextOut {
public:
    explicit TextOut(OutputFile* out) : out_(out), own_(new char[SIZE]), buffer_(own_.get()), size_(SIZE) {}
    explicit TextOut(Piece* piece) : piece_(piece), buffer_(piece->bytes.get()), size_(piece->capacity) {}
    ~TextOut() { Finish(false); }
    // A piece's end: its size, and its checksum when summed.
    void Finish(bool summed)
    {
        if (piece_ == nullptr)
            return;
        piece_->used = used_;
        if (summed)
            piece_->sum = Checksum(buffer_, used_, 0);
    }
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;
    bool Ok() const { return ok_; }
    void Need(size_t n)
    {
        if (used_ + n > size_)
            Room(n);
    }
    void Put(const char* text, size_t n)
    {
        if (out_ != nullptr && n > SIZE / 2) {
            Flush();
            ok_ = ok_ && WriteOutput(out_, text, n);
            return;
        }
        Need(n);
        std::memcpy(buffer_ + used_, text, n);
        used_ += n;
    }
    // A piece made elsewhere, with its checksum.
    void Put(const Piece& piece, bool summed)
    {
        if (!summed || out_ == nullptr) {
            Put(piece.bytes.get(), piece.used);
            return;
        }
        Flush();
        ok_ = ok_ && WriteOutputSummed(out_, piece.bytes.get(), piece.used, piece.sum);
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
    // A double (Double), or as a float (Float), at a place among a line's
    // numbers: a value that is the last one at its place, bit for bit, as
    // the many a run moves to one point are, is copied from the text it
    // was given then.
    void Value(double value, bool asFloat, int place)
    {
        LastValue& last = last_[place < 3 ? place : 2];
        if (last.length > 0 && last.asFloat == asFloat && std::memcmp(&last.value, &value, sizeof value) == 0) {
            Put(last.text, last.length);
            return;
        }
        const size_t before = used_;
        Need(48);
        if (asFloat)
            Float((float)value);
        else
            Double(value);
        // The text just written: with the room had first, it is all in the buffer.
        const size_t length = used_ - before;
        last.length = length <= sizeof last.text ? (unsigned char)length : 0;
        if (last.length > 0)
            std::memcpy(last.text, buffer_ + before, length);
        last.value = value;
        last.asFloat = asFloat;
    }
    void Flush()
    {
        if (used_ > 0 && out_ != nullptr)
            ok_ = ok_ && WriteOutput(out_, buffer_, used_);
        if (out_ != nullptr)
            used_ = 0;
    }

private:
    static const size_t SIZE = 1 << 20;
    // Room for n more bytes: the buffer handed on, or a piece grown.
    void Room(size_t n)
    {
        if (out_ != nullptr) {
            Flush();
            return;
        }
        size_t capacity = size_ < SIZE ? SIZE : size_;
        while (capacity < used_ + n)
            capacity *= 2;
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (used_ > 0)
            std::memcpy(grown.get(), buffer_, used_);
        piece_->bytes = std::move(grown);
        piece_->capacity = capacity;
        buffer_ = piece_->bytes.get();
        size_ = capacity;
    }

    struct LastValue {
        double value = 0;
        bool asFloat = false;
        unsigned char length = 0;  // 0: none
        char text[32];
    };
    LastValue last_[3];
    OutputFile* out_ = nullptr;
    Piece* piece_ = nullptr;
    std::unique_ptr<char[]> own_;
    char* buffer_ = nullptr;
    size_t size_ = 0;
    size_t used_ = 0;
    bool ok_ = true;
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
    const int tc = CornerOf(model, c).texcoord;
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

// Where a table entry of the file stands in the output.
enum : int { UNUSED = -1, KEPT = -2 };  // else: the first corner that changed it

// The current values of a table (positions or u,v) and the entries that
// corners which no longer agree with their entry need: chained per file
// entry, so that a million of them cost little more than their values.
// An entry a corner changed is written with that corner's value, read from
// its record when wanted rather than copied beside the file's.
template <int N>
struct Table {
    std::vector<int> state;       // per file entry: UNUSED, KEPT or the owning corner
    const double* file = nullptr; // per file entry: the file's value
    std::vector<int> firstExtra;  // per file entry: its first extra entry or -1; empty while there is none
    std::vector<double> extra;    // entries after the file's
    std::vector<int> nextExtra;   // per extra entry: the next of the same file entry, in the order made, or -1
    std::vector<int> extraOf;     // per extra entry: its file entry, whose line it copies the rest of
    size_t entries = 0;

    // Bit for bit, so that a zero keeps its sign.
    static bool Same(const double* a, const double* b) { return std::memcmp(a, b, sizeof(double) * N) == 0; }
    // The value file entry index is written with: the file's, or that of
    // the corner that owns it, put in *scratch.
    const double* Value(size_t index, const ObjModel& model, const ModelRecords& records, CornerValues* scratch) const
    {
        const int owner = state[index];
        if (owner < 0)
            return &file[index * N];
        Fetch(model, records, (size_t)owner, scratch);
        return N == 3 ? scratch->position : scratch->uv;
    }
    // The output index of a corner of file entry index with value now.
    int Find(int index, const double* now, const ObjModel& model, const ModelRecords& records) const
    {
        CornerValues scratch;
        if (Same(Value((size_t)index, model, records, &scratch), now))
            return index;
        int place, last;
        const int e = FindExtra(index, now, &place, &last);
        return e < 0 ? -1 : (int)entries + e;
    }
    // The extra entry of file entry index with value now, and its place
    // among that entry's (0 for the first made); else -1, with *place
    // their count and *last the last of them (-1 for none).
    int FindExtra(int index, const double* now, int* place, int* last) const
    {
        *place = 0;
        *last = -1;
        if (firstExtra.empty())
            return -1;
        for (int e = firstExtra[(size_t)index]; e >= 0; e = nextExtra[(size_t)e], ++*place) {
            if (Same(&extra[(size_t)e * N], now))
                return e;
            *last = e;
        }
        return -1;
    }
    // The extra entry at place among file entry index's.
    int ExtraAt(int index, int place) const
    {
        int e = firstExtra[(size_t)index];
        for (; place > 0; --place)
            e = nextExtra[(size_t)e];
        return e;
    }
    // Room for count more extra entries, so that they do not grow by copying.
    void Reserve(size_t count)
    {
        extra.reserve(count * N);
        nextExtra.reserve(count);
        extraOf.reserve(count);
    }
    // A new extra entry of file entry index, after last (FindExtra's).
    void Add(int index, const double* now, int last)
    {
        if (firstExtra.empty())
            firstExtra.assign(entries, -1);
        int e = (int)nextExtra.size();
        extra.insert(extra.end(), now, now + N);
        nextExtra.push_back(-1);
        extraOf.push_back(index);
        (last < 0 ? firstExtra[(size_t)index] : nextExtra[(size_t)last]) = e;
    }
};

// A number as the writer writes it: a position's as a double, a new u,v
// as the float the host keeps. place: which of a line's numbers it is.
inline void PutNumber(TextOut& out, double value, bool asFloat, int place)
{
    out.Value(value, asFloat, place);
}

// A changed v or vt line: its first count numbers replaced, all else as the
// line had it. A missing number (a vt with its u alone) is added.
void PutNumbers(TextOut& out, const char* line, const char* q, const char* lineEnd, const double* values, int count,
                bool asFloat)
{
    out.Put(line, (size_t)(q - line));
    bool added = false;  // a number the line did not have
    for (int k = 0; k < count; ++k) {
        const char* before = q;
        const char* begin;
        const char* stop;
        if (NextField(&q, lineEnd, &begin, &stop)) {
            out.Put(before, (size_t)(begin - before));
        } else {
            // A value the line left out goes right after the last one, so
            // that what followed (a comment, say) stays apart from it.
            q = before;
            out.Char(' ');
            added = true;
        }
        PutNumber(out, values[k], asFloat, k);
    }
    // An added number is set apart from what follows it (a comment).
    if (added && q < lineEnd && !IsBlank(*q))
        out.Char(' ');
    out.Put(q, (size_t)(lineEnd - q));
}

// What a line carries after its numbers, for the new entries made from
// it; kept by file entry, and only when there is something.
template <int N>
void KeepRest(const Table<N>& table, size_t i, const char* q, const char* lineEnd,
              std::unordered_map<int, std::string>* rest)
{
    if (table.firstExtra.empty() || table.firstExtra[i] < 0)
        return;
    const char* begin;
    const char* stop;
    for (int k = 0; k < N && NextField(&q, lineEnd, &begin, &stop); ++k) {
    }
    std::string after = RestOfLine(q, lineEnd);
    if (!after.empty())
        (*rest)[(int)i] = std::move(after);
}

// The rest of the line of an extra entry's file entry.
template <int N>
const std::string& RestOf(const Table<N>& table, size_t e, const std::unordered_map<int, std::string>& rest)
{
    static const std::string none;
    if (rest.empty())
        return none;
    auto it = rest.find(table.extraOf[e]);
    return it == rest.end() ? none : it->second;
}

// A new entry's line.
void PutEntry(TextOut& out, const char* keyword, const double* values, int count, bool asFloat, const std::string& rest,
              const char* ending)
{
    out.Put(keyword);
    for (int k = 0; k < count; ++k) {
        out.Char(' ');
        PutNumber(out, values[k], asFloat, k);
    }
    if (!rest.empty()) {
        out.Char(' ');
        out.Put(rest);
    }
    out.Put(ending);
}

// The line end the text uses, judged by its first: "\n" when it has none.
// The first line is read again as far as it goes, where the text is.
const char* FileLineEnding(const FileBytes& source, std::vector<char>* buffer)
{
    for (size_t n = std::min(source.size, (size_t)1 << 16);; n = std::min(source.size, n * 16)) {
        const char* text = TextPiece(source, 0, n, buffer);
        if (text == nullptr)
            return "\n";
        const char* end = text + n;
        const char* newline = nullptr;
        const char* lineEnd;
        const char* p = text;
        TakeLine(&p, end, &newline, &lineEnd);
        // A CR last in what was read is judged with the byte after it.
        if (lineEnd + 1 >= end && n < source.size)
            continue;
        if (lineEnd < end && *lineEnd == '\r')
            return lineEnd + 1 < end && lineEnd[1] == '\n' ? "\r\n" : "\r";
        return "\n";
    }
}

// Kept: the file's value; as entry: the value its entry is written with;
// place: 1 to 3 when it takes the first to third extra entry of its entry,
// 0 when that is to be looked for.
enum : unsigned char { POSITION_KEPT = 1, UV_KEPT = 2, POSITION_AS_ENTRY = 4, UV_AS_ENTRY = 8 };
const int POSITION_PLACE = 4, UV_PLACE = 6;  // shifts of the places' two bits

// What the passes over the corners found: the tables' entries and what
// each corner and face still has of the file.
struct Changes {
    Changes(const ObjModel& m, const ModelRecords& r) : model(m), records(r) {}
    const ObjModel& model;
    const ModelRecords& records;
    Table<3> pos;
    Table<2> tex;
    std::vector<unsigned char> kept;         // per corner
    std::vector<unsigned char> faceChanged;  // per face

    // A corner agrees with its entries, without a look at its values, when
    // it kept the file's value of an entry that is kept, or owns the entry.
    bool Agrees(size_t c) const
    {
        const ObjCorner corner = CornerOf(model, c);
        const int ps = pos.state[(size_t)corner.position];
        const int ts = corner.texcoord >= 0 ? tex.state[(size_t)corner.texcoord] : KEPT;
        return ((ps == KEPT && (kept[c] & POSITION_KEPT)) || ps == (int)c) &&
               ((ts == KEPT && (kept[c] & UV_KEPT)) || ts == (int)c);
    }
    // The output indices of corner c, once the second pass has marked it.
    void IndicesOf(size_t c, int* pi, int* ti) const
    {
        const ObjCorner corner = CornerOf(model, c);
        *pi = corner.position;
        *ti = corner.texcoord;
        const unsigned char bits = kept[c];
        if ((bits & (POSITION_AS_ENTRY | UV_AS_ENTRY)) != (POSITION_AS_ENTRY | UV_AS_ENTRY)) {
            const int positionPlace = bits >> POSITION_PLACE & 3, uvPlace = bits >> UV_PLACE & 3;
            const bool positionLooked = !(bits & POSITION_AS_ENTRY) && positionPlace == 0;
            const bool uvLooked = !(bits & UV_AS_ENTRY) && uvPlace == 0;
            CornerValues now;
            if (positionLooked || uvLooked)
                Fetch(model, records, c, &now);
            if (!(bits & POSITION_AS_ENTRY))
                *pi = positionLooked ? pos.Find(corner.position, now.position, model, records)
                                     : (int)pos.entries + pos.ExtraAt(corner.position, positionPlace - 1);
            if (!(bits & UV_AS_ENTRY))
                *ti = uvLooked ? tex.Find(corner.texcoord, now.uv, model, records)
                               : (int)tex.entries + tex.ExtraAt(corner.texcoord, uvPlace - 1);
        }
    }
};

// The v, vt and f lines a walk of the text has passed.
struct LineCounts {
    size_t positions = 0, texcoords = 0, faces = 0;
    bool operator==(const LineCounts& o) const
    {
        return positions == o.positions && texcoords == o.texcoords && faces == o.faces;
    }
};

// What v and vt lines carry after their numbers, by entry, for the new
// entries made from them.
struct Rests {
    std::unordered_map<int, std::string> positions, texcoords;
};

// The text from from to to, whole lines, as the run left it, into out;
// at is where from lies in the file's text, and *counts goes on from the
// lines before it. With released (how far the mapped text was let go),
// what is copied is let go of as the copy goes, a few megabytes at a time,
// so that the text is never resident whole beside the model: a long run
// of unchanged lines is copied in pieces as the walk passes.
void WalkText(const Changes& ch, const char* from, const char* to, size_t at, LineCounts* counted, TextOut& out,
              Rests* rests, size_t* released)
{
    // Counted here, not where another thread's counts may share its cache line.
    LineCounts counts = *counted;
    const ObjModel& model = ch.model;
    const ModelRecords& records = ch.records;
    const FileBytes& source = *model.source;
    const size_t faceCount = FaceCount(model);
    const char* copied = from;  // the text before it is written
    const ptrdiff_t piece = (ptrdiff_t)8 << 20;
    auto copyUpTo = [&](const char* end) {
        while (copied < end) {
            const char* stop = end - copied > piece ? copied + piece : end;
            out.Put(copied, (size_t)(stop - copied));
            copied = stop;
            const size_t done = at + (size_t)(copied - from);
            if (released != nullptr && source.mapped != nullptr && done - *released >= (size_t)piece) {
                ReleasePages(source.mapped, done);
                *released = done;
            }
        }
    };
    const char* p = from;
    if (at == 0 && to - from >= 3 && std::memcmp(p, "\xef\xbb\xbf", 3) == 0)
        p += 3;
    const char* newline = nullptr;
    while (p < to) {
        const char* line = p;
        if (line - copied >= piece)
            copyUpTo(line);
        const char* lineEnd;
        TakeLine(&p, to, &newline, &lineEnd);
        const char* q = line;
        const char* keyword;
        const char* keywordEnd;
        const ObjStatement statement = TakeStatement(&q, lineEnd, &keyword, &keywordEnd);
        // Entry i of a table: its line copied on unless a corner changed it.
        auto entryLine = [&](const auto& table, size_t i, std::unordered_map<int, std::string>* rest, int count,
                             bool texture) {
            KeepRest(table, i, q, lineEnd, rest);
            if (table.state[i] < 0)
                return;
            copyUpTo(line);
            CornerValues owner;
            PutNumbers(out, line, q, lineEnd, table.Value(i, model, records, &owner), count, texture);
            copied = lineEnd;
        };
        if (statement == OBJ_POSITION && counts.positions < ch.pos.entries) {
            entryLine(ch.pos, counts.positions++, &rests->positions, 3, false);
        } else if (statement == OBJ_TEXCOORD && counts.texcoords < ch.tex.entries) {
            entryLine(ch.tex, counts.texcoords++, &rests->texcoords, 2, true);
        } else if (statement == OBJ_FACE && counts.faces < faceCount) {
            const size_t f = counts.faces++;
            if (!ch.faceChanged[f])
                continue;
            copyUpTo(line);
            out.Put(line, (size_t)(q - line));
            int first, count;
            FaceCorners(model, f, &first, &count);
            const char* begin;
            const char* stop;
            for (int c = first; c < first + count; ++c) {
                const char* before = q;
                if (!NextField(&q, lineEnd, &begin, &stop))
                    break;
                out.Put(before, (size_t)(begin - before));
                int pi, ti;
                ch.IndicesOf((size_t)c, &pi, &ti);
                const ObjCorner corner = CornerOf(model, (size_t)c);
                if (pi == corner.position && ti == corner.texcoord) {
                    out.Put(begin, (size_t)(stop - begin));
                    continue;
                }
                out.Number(pi + 1);
                if (corner.texcoord >= 0 || corner.normal >= 0)
                    out.Char('/');
                if (corner.texcoord >= 0)
                    out.Number(ti + 1);
                if (corner.normal >= 0) {
                    out.Char('/');
                    out.Number(corner.normal + 1);
                }
            }
            copied = q;
        }
    }
    copyUpTo(to);
    *counted = counts;
}

// Makes count pieces with make(k, piece) on a few threads, into slots (no
// piece more than their number past the first not yet handed on), and
// hands each on with give(k, piece), in order, one at a time. make and
// give return false when no piece after k may be handed on. Returns how
// many were handed on. Memory that runs out on a thread runs out on the
// caller's.
template <typename Make, typename Give>
size_t InOrder(size_t count, unsigned threads, std::vector<Piece>& slots, const Make& make, const Give& give)
{
    const size_t ahead = slots.size();
    std::vector<unsigned char> made(count, 0);
    std::mutex lock;
    std::condition_variable changed;
    size_t next = 0, given = 0, stop = count;
    bool giving = false, outOfMemory = false;
    InParts(threads, threads, [&](unsigned, size_t, size_t) {
        std::unique_lock<std::mutex> held(lock);
        while (true) {
            changed.wait(held, [&] { return next >= stop || next < given + ahead; });
            if (next >= stop)
                return;
            const size_t k = next++;
            held.unlock();
            bool more = false, failed = false;
            try {
                more = make(k, &slots[k % ahead]);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            held.lock();
            made[k] = 1;
            if (failed) {
                outOfMemory = true;
                stop = std::min(stop, k);
            } else if (!more) {
                stop = std::min(stop, k + 1);
            }
            changed.notify_all();
            if (giving)
                continue;
            // The pieces made, in order, by whichever thread finds them ready.
            giving = true;
            while (given < stop && made[given]) {
                const size_t g = given;
                held.unlock();
                failed = false;
                bool on = true;
                try {
                    on = give(g, slots[g % ahead]);
                } catch (const std::bad_alloc&) {
                    failed = true;
                }
                held.lock();
                if (failed) {
                    outOfMemory = true;
                    stop = g;
                    break;
                }
                ++given;
                if (!on)
                    stop = std::min(stop, given);
                changed.notify_all();
            }
            giving = false;
        }
    });
    if (outOfMemory)
        throw std::bad_alloc();
    return given;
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
    if (!model.source) {
        *error = PrintableText(path) + ": not written: the model's text was not kept";
        return false;
    }
    const size_t n = CornerCount(model);
    Changes ch(model, records);
    Table<3>& pos = ch.pos;
    Table<2>& tex = ch.tex;
    pos.entries = model.positions.size() / 3;
    tex.entries = model.texcoords.size() / 2;
    pos.state.assign(pos.entries, UNUSED);
    tex.state.assign(tex.entries, UNUSED);
    pos.file = model.positions.data();
    tex.file = model.texcoords.data();

    // First pass: which entries some corner still agrees with, and what
    // the others take: the value of their first changed corner. Nothing is
    // written if any value is not finite.
    CornerValues v;
    std::vector<unsigned char>& kept = ch.kept;  // what each corner still has of the file
    kept.assign(n, 0);
    // The values are looked at on a few threads, each corner on its own;
    // the first corner that is not finite is the one told.
    const unsigned parts = WorkThreads(n, 1 << 16);
    std::vector<size_t> firstBad(parts, n);
    std::vector<int> badKind(parts, 0);
    InParts(n, parts, [&](unsigned part, size_t first, size_t last) {
        CornerValues now;
        for (size_t c = first; c < last; ++c) {
            Fetch(model, records, c, &now);
            const ObjCorner corner = CornerOf(model, c);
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
    // The most new entries there can be: one a corner that did not keep
    // the file's value.
    size_t positionsMoved = 0, texcoordsMoved = 0;
    for (size_t c = 0; c < n; ++c) {
        const ObjCorner corner = CornerOf(model, c);
        int& ps = pos.state[(size_t)corner.position];
        if (kept[c] & POSITION_KEPT) {
            ps = KEPT;
        } else {
            ++positionsMoved;
            if (ps == UNUSED)
                ps = (int)c;
        }
        if (corner.texcoord >= 0) {
            int& ts = tex.state[(size_t)corner.texcoord];
            if (kept[c] & UV_KEPT) {
                ts = KEPT;
            } else {
                ++texcoordsMoved;
                if (ts == UNUSED)
                    ts = (int)c;
            }
        }
    }
    pos.Reserve(positionsMoved);
    tex.Reserve(texcoordsMoved);
    // Second pass: which values are those their entries are written with
    // (a corner that agrees with its entries has them, without a look);
    // then the entries of corners that have neither, in corner order, so
    // that new entries come in corner order. On a few threads the first is
    // done apart, each corner on its own; on one, the two at once.
    auto compare = [&](size_t c, CornerValues* now) {
        if (ch.Agrees(c)) {
            kept[c] |= POSITION_AS_ENTRY | UV_AS_ENTRY;
            return false;
        }
        Fetch(model, records, c, now);
        const ObjCorner corner = CornerOf(model, c);
        CornerValues entry;
        if (pos.Same(now->position, pos.Value((size_t)corner.position, model, records, &entry)))
            kept[c] |= POSITION_AS_ENTRY;
        if (corner.texcoord < 0 || tex.Same(now->uv, tex.Value((size_t)corner.texcoord, model, records, &entry)))
            kept[c] |= UV_AS_ENTRY;
        return (kept[c] & (POSITION_AS_ENTRY | UV_AS_ENTRY)) != (POSITION_AS_ENTRY | UV_AS_ENTRY);
    };
    // Not the entry's value: one of its extra entries, or a new one. Where
    // it is, among the first few, is kept for the corner's indices, so that
    // they are not looked for again.
    auto addExtras = [&](size_t c, const CornerValues& now) {
        const ObjCorner corner = CornerOf(model, c);
        int place, last;
        if (!(kept[c] & POSITION_AS_ENTRY)) {
            if (pos.FindExtra(corner.position, now.position, &place, &last) < 0)
                pos.Add(corner.position, now.position, last);
            if (place < 3)
                kept[c] |= (unsigned char)((place + 1) << POSITION_PLACE);
        }
        if (!(kept[c] & UV_AS_ENTRY)) {
            if (tex.FindExtra(corner.texcoord, now.uv, &place, &last) < 0)
                tex.Add(corner.texcoord, now.uv, last);
            if (place < 3)
                kept[c] |= (unsigned char)((place + 1) << UV_PLACE);
        }
    };
    if (parts == 1) {
        for (size_t c = 0; c < n; ++c)
            if (compare(c, &v))
                addExtras(c, v);
    } else {
        InParts(n, parts, [&](unsigned, size_t first, size_t last) {
            CornerValues now;
            for (size_t c = first; c < last; ++c)
                compare(c, &now);
        });
        for (size_t c = 0; c < n; ++c) {
            if ((kept[c] & (POSITION_AS_ENTRY | UV_AS_ENTRY)) == (POSITION_AS_ENTRY | UV_AS_ENTRY))
                continue;
            Fetch(model, records, c, &v);
            addExtras(c, v);
        }
    }

    // Third: each face whose corners keep their indices is the file's
    // line; the others are written with the changed corners' new indices.
    const size_t faceCount = FaceCount(model);
    std::vector<unsigned char>& faceChanged = ch.faceChanged;
    faceChanged.assign(faceCount, 0);
    InParts(faceCount, WorkThreads(faceCount, 1 << 16), [&](unsigned, size_t first, size_t last) {
        for (size_t f = first; f < last; ++f) {
            int first, count;
            FaceCorners(model, f, &first, &count);
            for (int c = first; c < first + count && !faceChanged[f]; ++c) {
                int pi, ti;
                ch.IndicesOf((size_t)c, &pi, &ti);
                const ObjCorner corner = CornerOf(model, (size_t)c);
                faceChanged[f] = pi != corner.position || ti != corner.texcoord;
            }
        }
    });

    // The text again, line by line: what the run did not change is copied
    // as it stands, in runs of lines. A large text is walked in pieces on a
    // few threads, each piece from a mark the reader set, where the lines
    // before it are counted; a piece whose lines do not come to the next
    // mark's (the file changed since it was read) is the last so made,
    // and the rest is walked here, on from it.
    const FileBytes& source = *model.source;
    const size_t size = source.size;
    // A piece of the text that cannot be read again: the file was cut short.
    std::atomic<bool> unread{false};
    auto textOf = [&](size_t first, size_t last, std::vector<char>* buffer) {
        const char* t = TextPiece(source, first, last, buffer);
        if (t == nullptr)
            unread = true;
        return t;
    };
    TextOut out(output);
    // Pieces made on other threads are summed there, for an output that takes it.
    const bool summed = output->send != nullptr && output->sendSummed != nullptr;
    Rests rests;
    LineCounts counts;
    size_t from = 0;
    size_t released = 0;
    // The pieces' starts: marks in order, each at the start of a line.
    std::vector<size_t> starts{0};
    std::vector<LineCounts> before{LineCounts()};
    // A look at a mark's line start brings in the pages about it, a large
    // page where the system keeps the file in them: they go again at once,
    // so that the text is resident only where it is walked.
    size_t looked = 0;  // the text before it was let go
    std::vector<char> look;
    for (const ObjTextMark& mark : model.marks) {
        const size_t at = mark.offset;
        if (at <= starts.back() || at >= size)
            continue;
        const char* t = textOf(at - 1, at + 1, &look);
        if (t == nullptr)
            break;
        const bool lineStart = t[0] == '\n' || (t[0] == '\r' && t[1] != '\n');
        ReleaseLookedPages(source.mapped, size, looked, at + 1);
        looked = at + 1;
        if (!lineStart)
            continue;
        starts.push_back(at);
        before.push_back(LineCounts{mark.positions, mark.texcoords, mark.faces});
    }
    ReleaseLookedPages(source.mapped, size, looked, size);
    const size_t pieces = starts.size();
    starts.push_back(size);
    const unsigned threads = WorkThreads(size, (size_t)4 << 20);
    std::vector<Piece> slots;  // the pieces' buffers, for the text and then the new entries
    std::vector<char> walked;  // the text of a piece walked here, where it is read again
    if (threads >= 2 && pieces >= 2 * threads && !unread) {
        std::vector<LineCounts> after(pieces);
        std::vector<Rests> pieceRests(pieces);
        slots.resize(threads + 2);
        std::vector<std::vector<char>> texts(slots.size());  // each slot's text, where it is read again
        // A piece far longer than the marks are apart (a line of many
        // megabytes) is walked when its turn comes, straight to the output,
        // so that it is never held whole.
        const size_t longest = 4 * OBJ_MARK_SPACING;
        auto direct = [&](size_t k) { return starts[k + 1] - starts[k] > longest; };
        const size_t given = InOrder(
            pieces, threads, slots,
            [&](size_t k, Piece* piece) {
                if (direct(k))
                    return true;
                const char* t = textOf(starts[k], starts[k + 1], &texts[k % texts.size()]);
                if (t == nullptr)
                    return false;
                // Lines that change grow by a third or so: twice the text is room enough.
                piece->Expect(2 * (starts[k + 1] - starts[k]));
                TextOut into(piece);
                after[k] = before[k];
                WalkText(ch, t, t + (starts[k + 1] - starts[k]), starts[k], &after[k], into, &pieceRests[k], nullptr);
                into.Finish(summed);
                return k + 1 == pieces || after[k] == before[k + 1];
            },
            [&](size_t k, const Piece& piece) {
                if (direct(k)) {
                    const char* t = textOf(starts[k], starts[k + 1], &walked);
                    if (t == nullptr)
                        return false;
                    after[k] = before[k];
                    WalkText(ch, t, t + (starts[k + 1] - starts[k]), starts[k], &after[k], out, &pieceRests[k],
                             &released);
                    return k + 1 == pieces || after[k] == before[k + 1];
                }
                out.Put(piece, summed);
                // The text of the pieces handed on let go, piece by piece:
                // those ahead hold enough of it.
                ReleasePages(source.mapped, released, starts[k + 1]);
                released = starts[k + 1];
                return true;
            });
        counts = after[given - 1];
        from = starts[given];
        for (size_t k = 0; k < given; ++k) {
            rests.positions.merge(pieceRests[k].positions);
            rests.texcoords.merge(pieceRests[k].texcoords);
        }
    }
    // The rest walked here, from mark to mark where the text is read again.
    for (size_t k = 0; k < pieces && !unread; ++k) {
        const size_t first = std::max(from, starts[k]), last = source.data != nullptr ? size : starts[k + 1];
        if (first >= last)
            continue;
        const char* t = textOf(first, last, &walked);
        if (t != nullptr)
            WalkText(ch, t, t + (last - first), first, &counts, out, &rests, &released);
        if (last == size)
            break;
    }
    if (counts.positions != pos.entries || counts.texcoords != tex.entries || counts.faces != faceCount ||
        BytesWereCut(source) || unread) {
        *error = PrintableText(path) + ": not written: the model's file changed since it was read";
        return false;
    }

    // The entries that corners no longer share, after the file's last line,
    // so that no index the file gives changes; each keeps what else its
    // entry's line carried (a vertex colour, a w). Many are written in
    // pieces on a few threads.
    if (!pos.extra.empty() || !tex.extra.empty()) {
        const char* ending = FileLineEnding(source, &look);
        const char* last = size > 0 ? TextPiece(source, size - 1, size, &look) : nullptr;
        if (last != nullptr && *last != '\n' && *last != '\r')
            out.Put(ending);
        const size_t positionsAdded = pos.extraOf.size(), added = positionsAdded + tex.extraOf.size();
        auto putAdded = [&](TextOut& into, size_t first, size_t last) {
            for (size_t e = first; e < last; ++e) {
                if (e < positionsAdded) {
                    PutEntry(into, "v", &pos.extra[e * 3], 3, false, RestOf(pos, e, rests.positions), ending);
                } else {
                    const size_t t = e - positionsAdded;
                    PutEntry(into, "vt", &tex.extra[t * 2], 2, true, RestOf(tex, t, rests.texcoords), ending);
                }
            }
        };
        const size_t each = (size_t)1 << 16;
        const unsigned addThreads = WorkThreads(added, each);
        if (addThreads >= 2) {
            if (slots.size() < addThreads + 2)
                slots.resize(addThreads + 2);
            InOrder(
                (added + each - 1) / each, addThreads, slots,
                [&](size_t k, Piece* piece) {
                    piece->Expect(each * 32);  // "vt" and two numbers of ten digits or so a line
                    TextOut into(piece);
                    putAdded(into, k * each, std::min(added, (k + 1) * each));
                    into.Finish(summed);
                    return true;
                },
                [&](size_t, const Piece& piece) {
                    out.Put(piece, summed);
                    return true;
                });
        } else {
            putAdded(out, 0, added);
        }
    }
    out.Flush();  // a failed write is kept in output->writeError for the commit to tell
    return true;
}
