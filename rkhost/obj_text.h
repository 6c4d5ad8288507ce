// What every stage of OBJ and MTL handling shares: lines, fields,
// keywords, numbers and indices, and the threads that share a large table.
#ifndef RKHOST_OBJ_TEXT_H
#define RKHOST_OBJ_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif
#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#endif

inline bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Where the line at p ends: at its first "\n" or "\r". *newline keeps the
// next "\n" found, so that a text whose lines end in a lone "\r" is not
// searched to its end again for every line. Where SSE2 is, both are looked
// for at once, sixteen bytes a step, while sixteen are left.
inline const char* LineEnd(const char* p, const char* end, const char** newline)
{
#if defined(__SSE2__) && defined(__GNUC__)
    (void)newline;
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; end - p >= 16; p += 16) {
        const __m128i chunk = _mm_loadu_si128((const __m128i*)p);
        const unsigned found =
            (unsigned)_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, cr)));
        if (found != 0)
            return p + __builtin_ctz(found);
    }
    for (; p < end; ++p)
        if (*p == '\n' || *p == '\r')
            return p;
    return end;
#else
    if (*newline == nullptr || *newline < p) {
        *newline = (const char*)std::memchr(p, '\n', (size_t)(end - p));
        if (*newline == nullptr)
            *newline = end;
    }
    const char* ret = (const char*)std::memchr(p, '\r', (size_t)(*newline - p));
    return ret != nullptr ? ret : *newline;
#endif
}

// Takes the line at *p: its text is [*p, *lineEnd), and *p moves past its
// end: "\n", "\r\n" and a lone "\r" each end a line. *newline starts null.
inline void TakeLine(const char** p, const char* end, const char** newline, const char** lineEnd)
{
    const char* q = LineEnd(*p, end, newline);
    *lineEnd = q;
    if (q < end && *q == '\r' && q + 1 < end && q[1] == '\n')
        ++q;
    if (q < end)
        ++q;
    *p = q;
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
std::string RestOfLine(const char* p, const char* end);

// The statements of an OBJ file, by their keyword.
enum ObjStatement {
    OBJ_BLANK,    // no keyword: an empty line or a comment
    OBJ_POSITION, // v
    OBJ_TEXCOORD, // vt
    OBJ_NORMAL,   // vn
    OBJ_PARAMETER, // vp
    OBJ_FACE,     // f
    OBJ_GROUP,    // g or o
    OBJ_USEMTL,
    OBJ_MTLLIB,
    OBJ_PASSED,   // one OBJ allows and this host passes over
    OBJ_UNKNOWN,
};

// The statement of the line [*p, end), with *p left after its keyword
// and [*keyword, *keywordEnd) the keyword itself.
ObjStatement TakeAnyStatement(const char** p, const char* end, const char** keyword, const char** keywordEnd);
// The same, the statements of nearly every line of a large model ("v",
// "vt", "vn" and "f" at the line's start, a blank after) told here, all
// others by TakeAnyStatement.
inline ObjStatement TakeStatement(const char** p, const char* end, const char** keyword, const char** keywordEnd)
{
    const char* q = *p;
    ObjStatement statement = OBJ_UNKNOWN;
    size_t length = 0;
    if (end - q >= 2 && IsBlank(q[1])) {
        length = 1;
        statement = q[0] == 'v' ? OBJ_POSITION : q[0] == 'f' ? OBJ_FACE : OBJ_UNKNOWN;
    } else if (end - q >= 3 && q[0] == 'v' && IsBlank(q[2])) {
        length = 2;
        statement = q[1] == 't' ? OBJ_TEXCOORD : q[1] == 'n' ? OBJ_NORMAL : OBJ_UNKNOWN;
    }
    if (statement == OBJ_UNKNOWN)
        return TakeAnyStatement(p, end, keyword, keywordEnd);
    *keyword = q;
    *keywordEnd = q + length;
    *p = q + length;
    return statement;
}

// A decimal number, correctly rounded; a leading '+' is allowed. One too
// small for a double reads as zero of its sign; one too large, an infinity
// or a NaN is refused.
bool ParseNumber(const char* begin, const char* end, double* value);

// One index of a face corner: a non-zero whole number, negative counting
// back from the latest entry. Absent when there are no digits.
enum class Index { Absent, Bad, Given };
inline Index ParseIndex(const char** p, const char* end, int64_t* value)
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

// How many threads share count items, at least least items each: at most 4,
// and no more than the processors the process may run on.
unsigned WorkThreads(size_t count, size_t least);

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

#endif
