/*
 * Frames messages for a byte stream and checks them on arrival. Each frame is the run's secret, a
 * four-byte sequence number, a kind byte, an eight-byte payload length and the payload, numbers
 * low byte first. EncodeHead advances the writer's sequence; ReadMessages buffers incoming pieces,
 * compares each header with the reader's own secret and sequence, and hands whole payloads to
 * Decode, which keeps a running size and checksum per output. One bad frame sets forged, after
 * which the reader takes nothing more, so frames must arrive in the order they were encoded.
 */
#if defined(_WIN32)
#define _CRT_RAND_S  // rand_s: the system's random source
#endif
#include "protocol.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
bool Decode(MessageReader* reader, MessageKind kind, const char* p, size_t n, Message* m)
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
        // The index is checked before it picks an entry of reader->outputs. A part with no bytes
        // after its index is allowed.
        if (n < 1 || (unsigned char)p[0] >= MAX_OUTPUTS)
            return false;
        m->number = (unsigned char)p[0];
        OutputSeen& seen = reader->outputs[m->number];
        if (seen.ended)
            return false;
        m->text.assign(p + 1, n - 1);
        seen.size += n - 1;
        // Each part goes on from the checksum of the parts before it, so the result does not
        // depend on where the output was cut.
        seen.checksum = Checksum(p + 1, n - 1, seen.checksum);
        return true;
    }
    case MESSAGE_OUTPUT_END: {
        // One index byte and two eight-byte numbers: 1 + 8 + 8.
        if (n != 17 || (unsigned char)p[0] >= MAX_OUTPUTS)
            return false;
        m->number = (unsigned char)p[0];
        m->size = GetLe(p + 1, 8);
        m->checksum = GetLe(p + 9, 8);
        OutputSeen& seen = reader->outputs[m->number];
        // The stated totals must match what the parts added up to. An output ends once; its later
        // parts are refused as well.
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
        // Back through 32 bits to a signed number: -1 travels as ff ff ff ff and comes out as -1.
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

} // namespace

uint64_t Checksum(const void* data, size_t size, uint64_t h)
{
    // Eight bytes a step give what eight steps of one byte give, with one
    // multiplication in the chain from step to step rather than eight.
    const unsigned char* p = (const unsigned char*)data;
    const uint64_t* k = POWERS.power;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        // Two single steps, (h * k + a) * k + b, equal h * k^2 + a * k + b; this is the same for
        // eight. Unsigned wrap-around keeps the two ways equal modulo 2^64.
        const uint64_t eight = p[i] * k[7] + p[i + 1] * k[6] + p[i + 2] * k[5] + p[i + 3] * k[4] + p[i + 4] * k[3] +
                               p[i + 5] * k[2] + p[i + 6] * k[1] + p[i + 7];
        h = h * k[8] + eight;
    }
    // The last zero to seven bytes: of 20, the loop above takes 16 and this one 4.
    for (; i < size; ++i)
        h = h * CHECKSUM_FACTOR + p[i];
    return h;
}

// Leaves m.text out of the head although the length counts it, so the caller must send the text
// straight after. Each call uses up a sequence number: a head made but not sent would have the
// reader refuse the next frame.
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
    head->assign((const char*)writer->secret.bytes, SECRET_SIZE);
    PutLe(head, writer->sequence++, 4);
    head->push_back((char)m.kind);
    // A 100-byte output part is given length 101, for the index byte in front of it.
    PutLe(head, fixed.size() + (texted ? m.text.size() : 0), 8);
    *head += fixed;
}

std::string EncodeMessage(MessageWriter* writer, const Message& m)
{
    std::string frame;
    EncodeHead(writer, m, &frame);
    if (m.kind == MESSAGE_TEXT || m.kind == MESSAGE_TEXTURE || m.kind == MESSAGE_OUTPUT)
        frame += m.text;
    return frame;
}

bool ReadMessages(MessageReader* reader, const char* data, size_t size, std::vector<Message>* messages)
{
    if (reader->forged)
        return false;
    reader->buffer.append(data, size);
    size_t at = 0;
    const std::string& b = reader->buffer;
    while (b.size() - at >= HEADER_SIZE) {
        const char* h = b.data() + at;
        uint64_t length = GetLe(h + SECRET_SIZE + 5, 8);
        MessageKind kind = (MessageKind)(unsigned char)h[SECRET_SIZE + 4];
        // Judged on the header alone, before any payload is awaited, so a length above MAX_FRAME
        // never reaches the reserve below.
        bool genuine = std::memcmp(h, reader->secret.bytes, SECRET_SIZE) == 0 &&
                       GetLe(h + SECRET_SIZE, 4) == reader->sequence && !reader->done &&
                       length <= MAX_FRAME;
        if (!genuine) {
            reader->forged = true;
            break;
        }
        if (b.size() - at - HEADER_SIZE < length) {
            if (at == 0)
                reader->buffer.reserve(HEADER_SIZE + length);  // one frame, read in once
            break;
        }
        Message m;
        if (!Decode(reader, kind, b.data() + at + HEADER_SIZE, length, &m)) {
            reader->forged = true;
            break;
        }
        // Moves on only once the frame has been decoded, in step with the writer's count.
        ++reader->sequence;
        at += HEADER_SIZE + length;
        messages->push_back(std::move(m));
    }
    // A frame not yet whole is judged by as much of its secret as has
    // come, so that a few forged bytes are found without waiting for more.
    size_t secretHere = b.size() - at < SECRET_SIZE ? b.size() - at : SECRET_SIZE;
    if (!reader->forged && std::memcmp(b.data() + at, reader->secret.bytes, secretHere) != 0)
        reader->forged = true;
    // Messages decoded earlier in this call stay in *messages even though the result is false.
    if (reader->forged) {
        reader->buffer.clear();
        return false;
    }
    // The finished frames go in one erase; the start of an incomplete one stays for the next call.
    reader->buffer.erase(0, at);
    return true;
}
