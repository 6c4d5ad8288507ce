#if defined(_WIN32)
#define _CRT_RAND_S  // rand_s: the system's random source
#endif
#include "protocol.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Secret, sequence, kind and length. EncodeHead writes them in this order and ReadMessages finds
// them by offset, so the three must change together.
const size_t HEADER_SIZE = SECRET_SIZE + 4 + 1 + 8;
// The child sends its outputs in parts far below it; a longer frame is
// not the child's.
const uint64_t MAX_FRAME = 1u << 24;

// Shifts make the result independent of the machine's byte order: 0x0102 in 4 bytes gives 02 01 00
// 00.
void PutLe(std::string* out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out->push_back((char)(v >> (8 * i) & 0xff));
}

uint64_t GetLe(const char* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | (unsigned char)p[i];
    return v;
}

// A whole frame's payload as a message; false if it is malformed or out
// of the child's order.
bool Decode(MessageReader* reader, MessageKind kind, const char* p, size_t n, Message* m, const char** part,
            size_t* partSize)
{
    m->kind = kind;
    switch (kind) {
    case MESSAGE_PHASE:
        if (n != 1)
            return false;
        m->number = (unsigned char)p[0];
        return true;
    case MESSAGE_TEXT:
    case MESSAGE_TEXTURE:
        m->text.assign(p, n);
        return true;
    case MESSAGE_OUTPUT: {
        if (n < 1 || (unsigned char)p[0] >= MAX_OUTPUTS)
            return false;
        m->number = (unsigned char)p[0];
        OutputSeen& seen = reader->outputs[m->number];
        if (seen.ended)
            return false;
        *part = p + 1;
        *partSize = n - 1;
        seen.size += n - 1;
        seen.checksum = Checksum(p + 1, n - 1, seen.checksum);
        return true;
    }
    case MESSAGE_OUTPUT_END: {
        if (n != 17 || (unsigned char)p[0] >= MAX_OUTPUTS)
            return false;
        m->number = (unsigned char)p[0];
        m->size = GetLe(p + 1, 8);
        m->checksum = GetLe(p + 9, 8);
        OutputSeen& seen = reader->outputs[m->number];
        if (seen.ended || seen.size != m->size || seen.checksum != m->checksum)
            return false;
        seen.ended = true;
        return true;
    }
    case MESSAGE_CALLS:
        if (n != 8)
            return false;
        m->calls = GetLe(p, 8);
        return true;
    case MESSAGE_DONE:
        if (n != 4)
            return false;
        m->number = (int)(int32_t)(uint32_t)GetLe(p, 4);
        reader->done = true;
        return true;
    }
    return false;
}

} // namespace

bool MakeRunSecret(RunSecret* secret)
{
#if defined(_WIN32)
    // Each pass copies four bytes, so SECRET_SIZE must be a multiple of four, or the last copy
    // would run past the array.
    for (size_t i = 0; i < SECRET_SIZE; i += 4) {
        unsigned int r = 0;
        if (rand_s(&r) != 0)
            return false;
        std::memcpy(secret->bytes + i, &r, 4);
    }
    return true;
#else
    FILE* in = std::fopen("/dev/urandom", "rb");
    if (in == nullptr)
        return false;
    bool ok = std::fread(secret->bytes, 1, SECRET_SIZE, in) == SECRET_SIZE;
    std::fclose(in);
    return ok;
#endif
}

std::string SecretText(const RunSecret& secret)
{
    std::string text;
    char digits[3];
    for (unsigned char b : secret.bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

bool ParseSecret(const char* text, RunSecret* secret)
{
    if (std::strlen(text) != 2 * SECRET_SIZE)
        return false;
    for (size_t i = 0; i < SECRET_SIZE; ++i) {
        unsigned value = 0;
        for (int d = 0; d < 2; ++d) {
            char c = text[2 * i + (size_t)d];
            // Lower case only, as SecretText writes it: "a7" gives 10 * 16 + 7 = 167.
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return false;
            value = value * 16 + (unsigned)digit;
        }
        secret->bytes[i] = (unsigned char)value;
    }
    return true;
}

namespace {

const uint64_t CHECKSUM_FACTOR = 1099511628211ull;

// CHECKSUM_FACTOR to the powers 0 to 8.
struct FactorPowers {
    uint64_t power[9];
    constexpr FactorPowers() : power{}
    {
        power[0] = 1;
        for (int i = 1; i < 9; ++i)
            power[i] = power[i - 1] * CHECKSUM_FACTOR;
    }
};
constexpr FactorPowers POWERS;

// Where AVX2 is, a kilobyte a step: the sum of its bytes times the factor's
// powers, each power cut in limbs of 15 bits, so that a byte times a limb,
// two at a time, is one 16-bit multiply-add into 32-bit lanes that cannot
// overflow in a kilobyte; the limbs' sums, shifted into place, give the
// kilobyte's sum modulo 2^64, as the steps of eight bytes would.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
const size_t CHECKSUM_BLOCK = 1024;

struct ChecksumLimbs {
    alignas(32) int16_t limb[5][CHECKSUM_BLOCK];  // of the power for byte i: CHECKSUM_FACTOR^(BLOCK - 1 - i)
    uint64_t power = 1;                           // CHECKSUM_FACTOR^BLOCK
};

ChecksumLimbs MakeChecksumLimbs()
{
    ChecksumLimbs l;
    for (size_t k = 0; k < CHECKSUM_BLOCK; ++k) {
        const size_t i = CHECKSUM_BLOCK - 1 - k;
        for (int t = 0; t < 5; ++t)
            l.limb[t][i] = (int16_t)(l.power >> (15 * t) & 0x7fff);
        l.power *= CHECKSUM_FACTOR;
    }
    return l;
}

bool HasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// The limbs before the flag that lets them be used, as statics start in order.
const ChecksumLimbs LIMBS = MakeChecksumLimbs();
const bool HAS_AVX2 = HasAvx2();

__attribute__((target("avx2"))) inline uint64_t LaneSum(__m256i lanes)
{
    const __m256i wide = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(lanes)),
                                          _mm256_cvtepu32_epi64(_mm256_extracti128_si256(lanes, 1)));
    const __m128i two = _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
    return (uint64_t)_mm_cvtsi128_si64(two) + (uint64_t)_mm_extract_epi64(two, 1);
}

__attribute__((target("avx2"), noinline)) uint64_t ChecksumBlocks(const unsigned char* p, size_t blocks, uint64_t h)
{
    for (size_t b = 0; b < blocks; ++b, p += CHECKSUM_BLOCK) {
        __m256i sums[5];
        for (__m256i& s : sums)
            s = _mm256_setzero_si256();
        for (size_t i = 0; i < CHECKSUM_BLOCK; i += 32) {
            const __m256i bytes = _mm256_loadu_si256((const __m256i*)(p + i));
            const __m256i first = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(bytes));
            const __m256i second = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(bytes, 1));
            for (int t = 0; t < 5; ++t) {
                const __m256i a = _mm256_madd_epi16(first, _mm256_load_si256((const __m256i*)&LIMBS.limb[t][i]));
                const __m256i c = _mm256_madd_epi16(second, _mm256_load_si256((const __m256i*)&LIMBS.limb[t][i + 16]));
                sums[t] = _mm256_add_epi32(sums[t], _mm256_add_epi32(a, c));
            }
        }
        uint64_t sum = 0;
        for (int t = 0; t < 5; ++t)
            sum += LaneSum(sums[t]) << (15 * t);
        h = h * LIMBS.power + sum;
    }
    return h;
}
#endif

} // namespace

uint64_t Checksum(const void* data, size_t size, uint64_t h)
{
    const unsigned char* p = (const unsigned char*)data;
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
    if (HAS_AVX2 && size >= CHECKSUM_BLOCK) {
        const size_t blocks = size / CHECKSUM_BLOCK;
        h = ChecksumBlocks(p, blocks, h);
        p += blocks * CHECKSUM_BLOCK;
        size -= blocks * CHECKSUM_BLOCK;
    }
#endif
    // Eight bytes a step give what eight steps of one byte give, with one
    // multiplication in the chain from step to step rather than eight.
    const uint64_t* k = POWERS.power;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint64_t eight = p[i] * k[7] + p[i + 1] * k[6] + p[i + 2] * k[5] + p[i + 3] * k[4] + p[i + 4] * k[3] +
                               p[i + 5] * k[2] + p[i + 6] * k[1] + p[i + 7];
        h = h * k[8] + eight;
    }
    for (; i < size; ++i)
        h = h * CHECKSUM_FACTOR + p[i];
    return h;
}

uint64_t ChecksumFollowed(uint64_t h, uint64_t sum, uint64_t size)
{
    // h times the factor to the power size, by squaring.
    uint64_t power = CHECKSUM_FACTOR;
    for (; size > 0; size >>= 1) {
        if (size & 1)
            h *= power;
        power *= power;
    }
    return h + sum;
}

namespace {

// The frame's head, for a payload of fixed then textSize bytes.
void EncodeFrameHead(MessageWriter* writer, MessageKind kind, const std::string& fixed, size_t textSize,
                     std::string* head)
{
    head->assign((const char*)writer->secret.bytes, SECRET_SIZE);
    PutLe(head, writer->sequence++, 4);
    head->push_back((char)kind);
    PutLe(head, fixed.size() + textSize, 8);
    *head += fixed;
}

} // namespace

void EncodePartHead(MessageWriter* writer, int number, size_t size, std::string* head)
{
    EncodeFrameHead(writer, MESSAGE_OUTPUT, std::string(1, (char)number), size, head);
}

void EncodeHead(MessageWriter* writer, const Message& m, std::string* head)
{
    std::string fixed;  // what comes before the text
    switch (m.kind) {
    case MESSAGE_PHASE:
        fixed.push_back((char)m.number);
        break;
    case MESSAGE_TEXT:
    case MESSAGE_TEXTURE:
        break;
    case MESSAGE_OUTPUT:
        fixed.push_back((char)m.number);
        break;
    case MESSAGE_OUTPUT_END:
        fixed.push_back((char)m.number);
        PutLe(&fixed, m.size, 8);
        PutLe(&fixed, m.checksum, 8);
        break;
    case MESSAGE_DONE:
        PutLe(&fixed, (uint32_t)m.number, 4);
        break;
    case MESSAGE_CALLS:
        PutLe(&fixed, m.calls, 8);
        break;
    }
    const bool texted = m.kind == MESSAGE_TEXT || m.kind == MESSAGE_TEXTURE || m.kind == MESSAGE_OUTPUT;
    EncodeFrameHead(writer, m.kind, fixed, texted ? m.text.size() : 0, head);
}

std::string EncodeMessage(MessageWriter* writer, const Message& m)
{
    std::string frame;
    EncodeHead(writer, m, &frame);
    if (m.kind == MESSAGE_TEXT || m.kind == MESSAGE_TEXTURE || m.kind == MESSAGE_OUTPUT)
        frame += m.text;
    return frame;
}

char* ReadRoom(MessageReader* reader, size_t size, size_t* room)
{
    std::vector<char>& b = reader->buffer;
    if (b.size() - reader->end < size) {
        // What is held goes to the front, and the buffer grows if that is
        // not room enough.
        if (reader->begin > 0) {
            std::memmove(b.data(), b.data() + reader->begin, reader->end - reader->begin);
            reader->end -= reader->begin;
            reader->begin = 0;
        }
        if (b.size() - reader->end < size)
            b.resize(reader->end + size);
    }
    *room = b.size() - reader->end;
    return b.data() + reader->end;
}

bool TakeRead(MessageReader* reader, size_t got, const MessageTaker& take)
{
    if (reader->forged)
        return false;
    reader->end += got;
    while (reader->end - reader->begin >= HEADER_SIZE) {
        const char* h = reader->buffer.data() + reader->begin;
        uint64_t length = GetLe(h + SECRET_SIZE + 5, 8);
        MessageKind kind = (MessageKind)(unsigned char)h[SECRET_SIZE + 4];
        bool genuine = std::memcmp(h, reader->secret.bytes, SECRET_SIZE) == 0 &&
                       GetLe(h + SECRET_SIZE, 4) == reader->sequence && !reader->done &&
                       length <= MAX_FRAME;
        if (!genuine) {
            reader->forged = true;
            break;
        }
        if (reader->end - reader->begin - HEADER_SIZE < length) {
            // Room for the whole frame, so that it is read in once.
            size_t room;
            ReadRoom(reader, HEADER_SIZE + (size_t)length - (reader->end - reader->begin), &room);
            break;
        }
        Message m;
        const char* part = nullptr;
        size_t partSize = 0;
        if (!Decode(reader, kind, h + HEADER_SIZE, length, &m, &part, &partSize)) {
            reader->forged = true;
            break;
        }
        ++reader->sequence;
        reader->begin += HEADER_SIZE + length;
        take(m, part, partSize);
    }
    // A frame not yet whole is judged by as much of its secret as has
    // come, so that a few forged bytes are found without waiting for more.
    const size_t held = reader->end - reader->begin;
    const size_t secretHere = held < SECRET_SIZE ? held : SECRET_SIZE;
    if (!reader->forged && secretHere > 0 &&
        std::memcmp(reader->buffer.data() + reader->begin, reader->secret.bytes, secretHere) != 0)
        reader->forged = true;
    if (reader->forged || held == 0)
        reader->begin = reader->end = 0;
    return !reader->forged;
}

bool ReadMessages(MessageReader* reader, const char* data, size_t size, std::vector<Message>* messages)
{
    if (reader->forged)
        return false;
    size_t room;
    char* into = ReadRoom(reader, size, &room);
    if (size > 0)
        std::memcpy(into, data, size);
    return TakeRead(reader, size, [&](Message& m, const char* part, size_t partSize) {
        if (m.kind == MESSAGE_OUTPUT)
            m.text.assign(part, partSize);
        messages->push_back(std::move(m));
    });
}
