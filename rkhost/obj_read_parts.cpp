// Reading a large OBJ text in parts, one thread a part: a first look
// counts what each part holds, and each is then read straight into its
// place in the model's tables, so that the tables are neither grown nor
// joined, and no page of them is made twice.
#include "obj_reader.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

namespace {

// What a part holds, by its lines; plain: nothing but what the parts read.
struct PartCount {
    bool plain = true;
    size_t positions = 0, texcoords = 0, normals = 0, faces = 0, corners = 0;
};

// The bits set in the low 16 of x, without a call where there is no
// instruction for it.
inline unsigned Bits16(unsigned x)
{
    x = x - (x >> 1 & 0x5555u);
    x = (x & 0x3333u) + (x >> 2 & 0x3333u);
    x = (x + (x >> 4)) & 0x0f0fu;
    return (x + (x >> 8)) & 0x1fu;
}

// The fields of [p, lineEnd) before a comment, as NextField takes them;
// p follows a blank. Where SSE2 is, sixteen bytes a step while the text
// has sixteen.
size_t CountFields(const char* p, const char* lineEnd, const char* end)
{
    size_t fields = 0;
#if defined(__SSE2__) && defined(__GNUC__)
    const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), hash = _mm_set1_epi8('#');
    unsigned blankBefore = 1;  // whether the byte before p is a blank
    for (; p < lineEnd && end - p >= 16; p += 16) {
        const __m128i chunk = _mm_loadu_si128((const __m128i*)p);
        const unsigned blank = (unsigned)_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, space), _mm_cmpeq_epi8(chunk, tab)));
        const unsigned within = lineEnd - p >= 16 ? 0xffffu : (1u << (lineEnd - p)) - 1;
        unsigned starts = ~blank & (blank << 1 | blankBefore) & within;
        const unsigned comment = starts & (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, hash));
        if (comment != 0) {
            starts &= (comment & (0u - comment)) - 1;  // the fields before the first comment
            return fields + (size_t)Bits16(starts);
        }
        fields += (size_t)Bits16(starts);
        blankBefore = blank >> 15 & 1;
    }
    if (p >= lineEnd)
        return fields;
    if (!blankBefore) {
        while (p < lineEnd && !IsBlank(*p))
            ++p;  // the rest of a field already counted
    }
#else
    (void)end;
#endif
    const char* begin;
    const char* stop;
    while (NextField(&p, lineEnd, &begin, &stop))
        ++fields;
    return fields;
}

PartCount CountPart(const char* p, const char* end)
{
    PartCount c;
    const char* newline = nullptr;
    while (p < end) {
        const char* line = p;
        const char* lineEnd;
        TakeLine(&p, end, &newline, &lineEnd);
        const char* q = line;
        const char* keyword;
        const char* keywordEnd;
        switch (TakeStatement(&q, lineEnd, &keyword, &keywordEnd)) {
        case OBJ_BLANK:
            break;
        case OBJ_POSITION:
            ++c.positions;
            break;
        case OBJ_TEXCOORD:
            ++c.texcoords;
            break;
        case OBJ_NORMAL:
            ++c.normals;
            break;
        case OBJ_FACE:
            // A corner a field, as the reader takes them.
            ++c.faces;
            c.corners += CountFields(q, lineEnd, end);
            break;
        default:
            c.plain = false;
            return c;
        }
    }
    return c;
}

// Each whole page of a table's elements [first, last) made present, as
// the writes to come would make them, on the thread that is to write them.
template <typename T>
void MakePresent([[maybe_unused]] const std::vector<T>& table, [[maybe_unused]] size_t first,
                 [[maybe_unused]] size_t last)
{
#if defined(MADV_POPULATE_WRITE)
    const uintptr_t page = 4096;
    const uintptr_t from = ((uintptr_t)(table.data() + first) + page - 1) & ~(page - 1);
    const uintptr_t to = (uintptr_t)(table.data() + last) & ~(page - 1);
    if (table.data() != nullptr && to > from)
        madvise((void*)from, to - from, MADV_POPULATE_WRITE);  // a hint: refused, the writes fault them in
#endif
}

} // namespace

bool ReadInParts(const std::string& path, const char* text, size_t size, ObjModel* model)
{
    const unsigned char* u = (const unsigned char*)text;
    // No byte order mark nor wide text: those the single pass tells.
    if (size < ((size_t)32 << 20) || u[0] == 0 || u[0] >= 0x80 || u[1] == 0)
        return false;
    // On one thread too: the tables are still sized once, not grown.
    const unsigned threads = WorkThreads(size, (size_t)8 << 20);
    // Many more parts than threads, so that the last part taken is a
    // small share of the whole.
    const unsigned count = 16;
    std::vector<size_t> cut(count + 1, size);
    cut[0] = 0;
    for (unsigned k = 1; k < count; ++k) {
        size_t at = std::max(cut[k - 1], size / count * k);
        const char* newline = at < size ? (const char*)std::memchr(text + at, '\n', size - at) : nullptr;
        cut[k] = newline != nullptr ? (size_t)(newline - text) + 1 : size;
    }
    // What each part holds.
    std::vector<PartCount> counted(count);
    std::atomic<unsigned> next(0);
    std::atomic<bool> plain(true);
    InParts(threads, threads, [&](unsigned, size_t, size_t) {
        for (unsigned k = next++; k < count && plain; k = next++) {
            counted[k] = CountPart(text + cut[k], text + cut[k + 1]);
            if (!counted[k].plain)
                plain = false;  // the rest would be counted for nothing
        }
    });
    if (!plain)
        return false;
    // Each part's place: the counts of the parts before it.
    std::vector<PartCount> before(count + 1);
    for (unsigned k = 0; k < count; ++k) {
        const PartCount& c = counted[k];
        PartCount& b = before[k + 1];
        b.positions = before[k].positions + c.positions;
        b.texcoords = before[k].texcoords + c.texcoords;
        b.normals = before[k].normals + c.normals;
        b.faces = before[k].faces + c.faces;
        b.corners = before[k].corners + c.corners;
    }
    const PartCount& all = before[count];
    if (all.faces == 0 || all.corners > (size_t)INT32_MAX / 2)
        return false;
    ObjModel m;
    m.positions.reserve(all.positions * 3);
    m.texcoords.reserve(all.texcoords * 2);
    m.normals.reserve(all.normals * 3);
    m.corners.reserve(all.corners);
    m.faces.reserve(all.faces);
    // Each part's share made present on a thread of its own, so that the
    // tables' fresh pages are had in parallel and the sizing below only
    // clears them. Pages of 4 KB, not 2 MB: a large page must come from a
    // long free run of memory, which a virtual machine may have given
    // back to its host, and then costs more to have than all its small
    // pages together.
    next = 0;
    InParts(threads, threads, [&](unsigned, size_t, size_t) {
        for (unsigned k = next++; k < count; k = next++) {
            MakePresent(m.positions, before[k].positions * 3, before[k + 1].positions * 3);
            MakePresent(m.texcoords, before[k].texcoords * 2, before[k + 1].texcoords * 2);
            MakePresent(m.normals, before[k].normals * 3, before[k + 1].normals * 3);
            MakePresent(m.corners, before[k].corners, before[k + 1].corners);
            MakePresent(m.faces, before[k].faces, before[k + 1].faces);
        }
    });
    m.positions.resize(all.positions * 3);
    m.texcoords.resize(all.texcoords * 2);
    m.normals.resize(all.normals * 3);
    m.corners.resize(all.corners);
    m.faces.resize(all.faces);

    std::vector<ObjModel> parts(count);  // what else a part's reader keeps: its marks and group
    std::vector<int64_t> largest(count * 3, 0);
    std::vector<unsigned char> read(count, 0);
    next = 0;
    InParts(threads, threads, [&](unsigned, size_t, size_t) {
        for (unsigned k = next++; k < count; k = next++) {
            PartPlace place;
            place.numbers[PartPlace::POSITIONS] = m.positions.data() + before[k].positions * 3;
            place.numbers[PartPlace::TEXCOORDS] = m.texcoords.data() + before[k].texcoords * 2;
            place.numbers[PartPlace::NORMALS] = m.normals.data() + before[k].normals * 3;
            place.corners = m.corners.data() + before[k].corners;
            place.faces = m.faces.data() + before[k].faces;
            place.room[PartPlace::POSITIONS] = counted[k].positions * 3;
            place.room[PartPlace::TEXCOORDS] = counted[k].texcoords * 2;
            place.room[PartPlace::NORMALS] = counted[k].normals * 3;
            place.room[PartPlace::CORNERS] = counted[k].corners;
            place.room[PartPlace::FACES] = counted[k].faces;
            place.firstCorner = before[k].corners;
            try {
                std::string ignored;
                Reader reader(path, text + cut[k], cut[k + 1] - cut[k], &parts[k], &ignored);
                // Every place filled, as counted.
                read[k] = reader.ReadPart(text + cut[k], text + cut[k + 1], &place) &&
                          std::equal(place.used, place.used + 5, place.room);
                for (int kind = 0; kind < 3; ++kind)
                    largest[k * 3 + kind] = reader.Largest(kind);
            } catch (const std::bad_alloc&) {
                read[k] = 0;
            }
            if (!read[k])
                next = count;  // the rest would be read for nothing
        }
    });
    int64_t most[3] = {0, 0, 0};
    for (unsigned k = 0; k < count; ++k) {
        if (!read[k])
            return false;
        for (int kind = 0; kind < 3; ++kind)
            most[kind] = std::max(most[kind], largest[k * 3 + kind]);
    }
    if (most[0] > (int64_t)all.positions || most[1] > (int64_t)all.texcoords || most[2] > (int64_t)all.normals)
        return false;
    m.groups.push_back(std::string());
    // Each part begins a line, and its own marks count from there.
    for (unsigned k = 0; k < count; ++k) {
        const ObjTextMark start{cut[k], before[k].positions, before[k].texcoords, before[k].faces};
        if (k > 0)
            m.marks.push_back(start);
        for (const ObjTextMark& mark : parts[k].marks)
            m.marks.push_back(ObjTextMark{start.offset + mark.offset, start.positions + mark.positions,
                                          start.texcoords + mark.texcoords, start.faces + mark.faces});
    }
    *model = std::move(m);
    return true;
}
