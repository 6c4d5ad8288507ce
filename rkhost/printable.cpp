/*
 * Walks a byte string one UTF-8 sequence at a time and escapes what cannot stand as it is.
 * Utf8SequenceLength judges the bytes at the current position; PrintableText and JsonQuoted copy
 * an accepted multi-byte sequence whole, and escape a refused byte alone before going on at the
 * next one. No state is kept between calls.
 */
#include "printable.h"

#include <cstdio>

size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end)
{
    // Read before end is looked at, so the caller must ensure p < end.
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned char low = 0x80, high = 0xbf;  // the allowed second byte
    // c0 and c1 could only begin overlong forms, and 80 to bf only continue a sequence, so they
    // all end in the 0 below.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0)
            low = 0xa0;  // no overlong forms
        if (c == 0xed)
            high = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0)
            low = 0x90;
        if (c == 0xf4)
            high = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The length is tested first, so that p[1] is read only when it lies before end.
    if ((size_t)(end - p) < n || p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return n;
}

std::string PrintableText(const std::string& bytes, bool quoted)
{
    std::string out;
    out.reserve(bytes.size());
    const unsigned char* p = (const unsigned char*)bytes.data();
    const unsigned char* end = p + bytes.size();
    while (p < end) {
        size_t n = Utf8SequenceLength(p, end);
        if (n > 1 || (n == 1 && *p >= 0x20 && *p != 0x7f && *p != '\\' && !(quoted && *p == '"'))) {
            out.append((const char*)p, n);
            p += n;
            continue;
        }
        // A double quote gets here only when quoted is set; otherwise the test above has copied
        // it.
        if (*p == '\\' || *p == '"') {
            out += '\\';
            out += (char)*p;
        } else if (*p == '\t') {
            out += "\\t";
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", *p);
            out += escape;
        }
        ++p;
    }
    return out;
}

std::string JsonQuoted(const std::string& bytes)
{
    std::string out = "\"";
    const unsigned char* p = (const unsigned char*)bytes.data();
    const unsigned char* end = p + bytes.size();
    while (p < end) {
        size_t n = Utf8SequenceLength(p, end);
        char escape[8];
        if (n == 0) {
            std::snprintf(escape, sizeof escape, "\\udc%02x", *p);
            out += escape;
            n = 1;
        } else if (*p == '"' || *p == '\\') {
            out += '\\';
            out += (char)*p;
        } else if (*p < 0x20 || *p == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\u%04x", *p);
            out += escape;
        } else {
            out.append((const char*)p, n);
        }
        p += n;
    }
    return out + "\"";
}
