// Lines, fields, keywords and numbers of OBJ and MTL text.
#include "obj_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#if defined(__linux__)
#include <sched.h>
#endif

// Works on pointers into the caller's text, so a line is split into keyword and fields without
// being copied. TakeStatement comes first on a line and leaves its pointer after the keyword;
// RestOfLine, or NextField with ParseNumber, goes on from there. No function here changes shared
// state, so threads reading different parts can call them at once. WorkThreads stands apart from
// parsing and sizes the split of a large job.
std::string RestOfLine(const char* p, const char* end)
{
    const char* begin = nullptr;
    const char* stop = nullptr;
    const char* first = nullptr;
    const char* last = nullptr;
    while (NextField(&p, end, &begin, &stop)) {
        if (first == nullptr)
            first = begin;
        // Moves on with each field while first stays put, so blanks between fields are kept: "a  b
        // # c" gives "a  b".
        last = stop;
    }
    return first == nullptr ? std::string() : std::string(first, last);
}

// Keywords that OBJ allows and this host passes over.
static const char* const PASSED_KEYWORDS[] = {"s",     "l",     "p",      "cstype", "deg",      "bmat",
                                              "step",  "curv",  "curv2", "surf",   "parm",   "trim",     "hole",
                                              "scrv",  "sp",    "end",   "con",    "mg",     "bevel",    "c_interp",
                                              "d_interp", "lod", "usemap", "maplib", "shadow_obj", "trace_obj",
                                              "ctech", "stech"};

ObjStatement TakeAnyStatement(const char** p, const char* end, const char** keyword, const char** keywordEnd)
{
    if (!NextField(p, end, keyword, keywordEnd))
        return OBJ_BLANK;
    const char* k = *keyword;
    const size_t length = (size_t)(*keywordEnd - k);
    if (length == 1 && k[0] == 'v')
        return OBJ_POSITION;
    if (length == 1 && k[0] == 'f')
        return OBJ_FACE;
    if (length == 2 && k[0] == 'v') {
        if (k[1] == 't')
            return OBJ_TEXCOORD;
        if (k[1] == 'n')
            return OBJ_NORMAL;
        if (k[1] == 'p')
            return OBJ_PARAMETER;
    }
    auto is = [&](const char* word) { return std::strlen(word) == length && std::memcmp(k, word, length) == 0; };
    if (is("g") || is("o"))
        return OBJ_GROUP;
    if (is("usemtl"))
        return OBJ_USEMTL;
    if (is("mtllib"))
        return OBJ_MTLLIB;
    for (const char* word : PASSED_KEYWORDS)
        if (is(word))
            return OBJ_PASSED;
    return OBJ_UNKNOWN;
}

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
        // A very long run of digits wraps, which is defined for unsigned; the digit count below
        // then rejects the result.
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
            // For "-1.250" the mantissa is 1250 and fraction 3, so 1250 / 1000 gives 1.25, then
            // negated. Negating last also keeps the sign of "-0".
            const double v = (double)mantissa / POWERS[fraction];
            *value = negative ? -v : v;
            return true;
        }
    }
    const char* p = begin;
    // from_chars takes no leading plus. It is skipped only before a digit or a point, so "+-1" and
    // "+inf" are still refused.
    if (p < end && *p == '+' && p + 1 < end && (p[1] == '.' || (p[1] >= '0' && p[1] <= '9')))
        ++p;
    std::from_chars_result r = std::from_chars(p, end, *value);
    // Refuses an empty field and one with anything left over, such as "1.5x".
    if (r.ptr != end || p == end)
        return false;
    // This code covers both too large and too small, and *value is not set; strtod, which needs a
    // terminated copy, tells them apart.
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

// The processors this process may run on: a process pinned to one gains
// nothing from more threads.
static unsigned UsableCores()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return (unsigned)CPU_COUNT(&set);
#endif
    return std::thread::hardware_concurrency();
}

unsigned WorkThreads(size_t count, size_t least)
{
    const unsigned cores = UsableCores();
    const size_t most = cores < 2 ? 1 : cores < 4 ? cores : 4;
    const size_t wanted = count / least;
    return (unsigned)(wanted < 1 ? 1 : wanted < most ? wanted : most);
}
