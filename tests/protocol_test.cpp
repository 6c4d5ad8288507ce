// The child protocol: what the parent takes from the pipe, and what it
// refuses for good.
#include "protocol.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Fixed bytes in place of random ones, so a failure repeats: seed 1 gives 1, 8, 15 and so on, and
// seeds 1 and 2 differ in every byte.
RunSecret SecretOf(unsigned char seed)
{
    RunSecret s;
    for (size_t i = 0; i < SECRET_SIZE; ++i)
        s.bytes[i] = (unsigned char)(seed + i * 7);
    return s;
}

// Sets only kind, number and text; a caller that needs size, checksum or calls fills them in on
// the result, as End does.
Message Make(MessageKind kind, int number = 0, const std::string& text = "")
{
    Message m;
    m.kind = kind;
    m.number = number;
    m.text = text;
    return m;
}

// The end of an output whose parts were content.
Message End(int number, const std::string& content)
{
    // Size and checksum cover the whole output, so for one sent in several parts pass the parts
    // joined in the order sent.
    Message m = Make(MESSAGE_OUTPUT_END, number);
    m.size = content.size();
    m.checksum = Checksum(content.data(), content.size());
    return m;
}

// The frames of a child's messages, as its writer makes them.
std::string Frames(const RunSecret& secret, const std::vector<Message>& messages)
{
    // One writer encodes the whole list, so messages meant as one run must go through one call.
    MessageWriter w;
    w.secret = secret;
    std::string all;
    for (const Message& m : messages)
        all += EncodeMessage(&w, m);
    return all;
}

TEST(Protocol, EveryKindComesBackAsSentEvenByteByByte)
{
    const RunSecret secret = SecretOf(1);
    // The length is given because the text holds a NUL: eight characters up to the newline, the
    // NUL and the x make 10.
    const std::string part(std::string("v 1 2 3\n\0x", 10));
    Message calls = Make(MESSAGE_CALLS);
    // Bits 63, 10 and 0 are set, so a value cut to 32 bits on the way would show.
    calls.calls = 0x8000000000000401ull;
    // Output 2 goes in two parts before its end, and done comes last because the reader refuses
    // what follows it.
    const std::vector<Message> sent = {Make(MESSAGE_PHASE, 3), Make(MESSAGE_TEXT, 0, "a finding\n"),
                                       Make(MESSAGE_OUTPUT, 2, part), Make(MESSAGE_OUTPUT, 2, "more"),
                                       End(2, part + "more"), Make(MESSAGE_TEXTURE, 0, "a checker"),
                                       calls, Make(MESSAGE_DONE, -4)};
    const std::string bytes = Frames(secret, sent);
    MessageReader r;
    r.secret = secret;
    std::vector<Message> got;
    // Each frame is split at every byte, so the reader must keep a partial frame between calls and
    // still return true.
    for (char c : bytes)
        ASSERT_TRUE(ReadMessages(&r, &c, 1, &got));
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].kind, sent[i].kind);
        EXPECT_EQ(got[i].text, sent[i].text);
        EXPECT_EQ(got[i].calls, sent[i].calls);
        if (sent[i].kind != MESSAGE_TEXT && sent[i].kind != MESSAGE_TEXTURE) {
            EXPECT_EQ(got[i].number, sent[i].number);
        }
    }
    // Index 4 is the end of output 2, whose size is 10 + 4 = 14 over both parts.
    EXPECT_EQ(got[4].size, part.size() + 4);
    EXPECT_EQ(got[4].checksum, End(2, part + "more").checksum);
    EXPECT_TRUE(r.done);
}

// The checksum is its definition, h = h * P + byte for each byte, however
// long the text and wherever it lies, the bytes at their largest too.
TEST(Protocol, ChecksumIsEachByteInTurn)
{
    std::string text(9000, '\xff');
    for (size_t i = 0; i < 4500; ++i)
        text[i] = (char)(i * 131 + i / 7);
    for (size_t from : {0, 1, 4500, 4501})
        for (size_t size : {0, 7, 8, 1023, 1024, 1025, 2048, 3000, 4499}) {
            uint64_t h = 99;
            for (size_t i = from; i < from + size; ++i)
                h = h * 1099511628211ull + (unsigned char)text[i];
            EXPECT_EQ(Checksum(text.data() + from, size, 99), h) << from << " " << size;
        }
}

// Parts summed apart, on other threads, and joined in turn give the sum of
// the whole, whatever their sizes; a part sent from where it lies, its
// head framed apart, comes back as a part, and an end with the joined sum
// is taken.
TEST(Protocol, PartsSummedApartJoinToTheWholesSum)
{
    std::string whole;
    for (int i = 0; i < 3000; ++i)
        whole.push_back((char)(i * 37 + i / 251));
    for (size_t a : {0, 1, 7, 8, 9, 64, 1000, 2999, 3000})
        for (size_t b : {a, a + 1, a + 15, (size_t)3000}) {
            if (b < a || b > whole.size())
                continue;
            uint64_t h = Checksum(whole.data(), a);
            h = ChecksumFollowed(h, Checksum(whole.data() + a, b - a, 0), b - a);
            h = ChecksumFollowed(h, Checksum(whole.data() + b, whole.size() - b, 0), whole.size() - b);
            EXPECT_EQ(h, Checksum(whole.data(), whole.size())) << a << " " << b;
        }
    const RunSecret secret = SecretOf(3);
    MessageWriter w;
    w.secret = secret;
    std::string bytes = EncodeMessage(&w, Make(MESSAGE_PHASE, 2));
    std::string head;
    EncodePartHead(&w, 1, 1000, &head);
    bytes += head + whole.substr(0, 1000);
    EncodePartHead(&w, 1, whole.size() - 1000, &head);
    bytes += head + whole.substr(1000);
    Message end = Make(MESSAGE_OUTPUT_END, 1);
    end.size = whole.size();
    end.checksum = ChecksumFollowed(Checksum(whole.data(), 1000), Checksum(whole.data() + 1000, 2000, 0), 2000);
    bytes += EncodeMessage(&w, end);
    MessageReader r;
    r.secret = secret;
    std::vector<Message> got;
    // In pieces that end inside heads and parts alike.
    for (size_t at = 0; at < bytes.size(); at += 700)
        ASSERT_TRUE(ReadMessages(&r, bytes.data() + at, std::min((size_t)700, bytes.size() - at), &got)) << at;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].kind, MESSAGE_OUTPUT);
    EXPECT_EQ(got[1].number, 1);
    EXPECT_EQ(got[1].text + got[2].text, whole);
    EXPECT_EQ(got[3].kind, MESSAGE_OUTPUT_END);
}

// Bytes that no child's own code sends: each refused, and nothing after.
TEST(Protocol, WhatTheChildCannotHaveSentIsRefusedForGood)
{
    const RunSecret secret = SecretOf(1);
    const std::string good = Frames(secret, {Make(MESSAGE_PHASE, 3)});
    // Only the lowest checksum bit is flipped; the size, 7, stays right, so the checksum alone
    // must give it away.
    Message wrongSum = End(0, "content");
    wrongSum.checksum ^= 1;
    // A text's frame told as the calls covered: its payload is not their 8 bytes.
    std::string shortCalls = Frames(secret, {Make(MESSAGE_TEXT, 0, "abc")});
    // The kind is patched at its place in the encoded frame, so this offset must follow any change
    // of the frame's layout.
    shortCalls[SECRET_SIZE + 4] = (char)MESSAGE_CALLS;
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"another run's secret", Frames(SecretOf(2), {Make(MESSAGE_DONE, 0)})},
        {"a frame of the old form, a few bytes", std::string("D\4\0\0\0\0\0\0\0", 9)},
        {"a frame sent twice", good + good},
        {"a message after done", Frames(secret, {Make(MESSAGE_DONE, 0), Make(MESSAGE_TEXT, 0, "late")})},
        {"an output ended twice", Frames(secret, {Make(MESSAGE_OUTPUT, 1, "a"), End(1, "a"), End(1, "a")})},
        {"a part after its output's end", Frames(secret, {End(1, ""), Make(MESSAGE_OUTPUT, 1, "b")})},
        {"an output that is not one", Frames(secret, {Make(MESSAGE_OUTPUT, MAX_OUTPUTS, "a")})},
        {"an end whose checksum is not its parts'", Frames(secret, {Make(MESSAGE_OUTPUT, 0, "content"), wrongSum})},
        {"an end whose size is not its parts'", Frames(secret, {Make(MESSAGE_OUTPUT, 0, "content"), End(0, "conten")})},
        {"an unknown kind", Frames(secret, {Make((MessageKind)9, 0, "x")})},
        {"calls covered of the wrong size", shortCalls},
        {"calls covered after done", Frames(secret, {Make(MESSAGE_DONE, 0), Make(MESSAGE_CALLS)})},
    };
    for (const auto& c : cases) {
        // A new reader for each case, since a refusal lasts as long as its reader.
        MessageReader r;
        r.secret = secret;
        std::vector<Message> got;
        EXPECT_FALSE(ReadMessages(&r, c.bytes.data(), c.bytes.size(), &got)) << c.what;
        EXPECT_TRUE(r.forged) << c.what;
        // A fresh reader takes these bytes, so it is the earlier refusal that must stop them.
        EXPECT_FALSE(ReadMessages(&r, good.data(), good.size(), &got)) << c.what << ": taken again";
    }
}

TEST(Protocol, SecretsAreFreshAndTravelAsText)
{
    RunSecret a, b, back;
    ASSERT_TRUE(MakeRunSecret(&a));
    ASSERT_TRUE(MakeRunSecret(&b));
    EXPECT_NE(SecretText(a), SecretText(b));
    ASSERT_TRUE(ParseSecret(SecretText(a).c_str(), &back));
    EXPECT_EQ(SecretText(back), SecretText(a));
    // Two texts that must not parse: one too short, one of letters just past the hex digits.
    EXPECT_FALSE(ParseSecret("00", &back));
    EXPECT_FALSE(ParseSecret(std::string(32, 'g').c_str(), &back));
}

} // namespace
