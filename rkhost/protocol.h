// What a child process tells its parent, and how it is framed. Every
// message is one frame:
//   run secret (16 bytes) | sequence number (u32) | kind (u8) | length (u64) | payload
// all numbers little-endian. The secret is made afresh for each child, and
// the sequence number counts the child's messages from 0, so that bytes
// written to the pipe by any code but rkhost's own are told apart from its
// messages. A parent reads a child's messages only in the order the child
// can send them: phases, texts and calls covered, each output's parts then
// its end (once), then done, last.
#ifndef RKHOST_PROTOCOL_H
#define RKHOST_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum MessageKind : uint8_t {
    MESSAGE_PHASE = 1,    // number: the phase entered (RksPhase)
    MESSAGE_TEXT = 2,     // text: a line of the child's findings
    MESSAGE_OUTPUT = 3,   // number: which output; text: the next part of its content
    MESSAGE_OUTPUT_END = 4,  // number: which output; size and checksum: of all its parts
    MESSAGE_TEXTURE = 5,  // text: what the picture's textures were drawn with
    MESSAGE_DONE = 6,     // number: what the work returned
    MESSAGE_CALLS = 7,    // calls: the host calls a fuzzed sequence made, one bit each
};

const size_t SECRET_SIZE = 16;
const size_t OUTPUT_PART = 1 << 20;  // the most an output's part holds
const int MAX_OUTPUTS = 8;

struct RunSecret {
    unsigned char bytes[SECRET_SIZE];
};

struct Message {
    MessageKind kind = MESSAGE_TEXT;
    int number = 0;
    uint64_t size = 0;      // an output's, at its end
    uint64_t checksum = 0;  // an output's, at its end
    uint64_t calls = 0;     // the host calls covered
    std::string text;
};

// A fresh secret from the system's random source; false if there is none.
bool MakeRunSecret(RunSecret* secret);
// As 32 hexadecimal digits, for a child's command line, and back.
std::string SecretText(const RunSecret& secret);
bool ParseSecret(const char* text, RunSecret* secret);

// What an output's content is checked with, from h on: h = h * P + byte
// for each byte, modulo 2^64 (P is FNV's prime), so that its parts, taken
// in turn, give what the whole gives; any one byte changed changes it.
uint64_t Checksum(const void* data, size_t size, uint64_t h = 14695981039346656037ull);
// What Checksum(data, size, h) gives, from sum = Checksum(data, size, 0):
// parts summed apart, on other threads, joined in turn.
uint64_t ChecksumFollowed(uint64_t h, uint64_t sum, uint64_t size);

struct MessageWriter {
    RunSecret secret{};
    uint32_t sequence = 0;
};

// The frame of the writer's next message.
std::string EncodeMessage(MessageWriter* writer, const Message& message);
// The same in two pieces, so that a large text is not copied: the frame
// is *head followed by message.text (empty for kinds without a text).
void EncodeHead(MessageWriter* writer, const Message& message, std::string* head);
// The head of an output's part whose size bytes follow it where they lie.
void EncodePartHead(MessageWriter* writer, int number, size_t size, std::string* head);

struct OutputSeen {
    bool ended = false;
    uint64_t size = 0;
    uint64_t checksum = 14695981039346656037ull;  // Checksum of nothing
};

struct MessageReader {
    RunSecret secret{};
    uint32_t sequence = 0;
    // The bytes read and not yet taken, from begin to end: a frame not yet
    // whole. Read into in place, and kept for the next frames.
    std::vector<char> buffer;
    size_t begin = 0, end = 0;
    bool done = false;
    OutputSeen outputs[MAX_OUTPUTS];
    bool forged = false;
};

// Takes bytes read from the pipe, appending each whole message to
// *messages. False, for good, once the bytes hold anything the child's
// own code cannot have sent: a wrong secret, a number out of sequence, an
// unknown kind or malformed payload, a part after its output's end, an
// end that is not its parts' size and checksum, anything after done.
bool ReadMessages(MessageReader* reader, const char* data, size_t size, std::vector<Message>* messages);

// The same without a copy of the bytes: the next read from the pipe goes
// into the reader's room, at least size bytes (*room of them), and
// TakeRead takes the got bytes it put there, handing each whole message
// to take as it comes. An output's part is handed where it lies (part,
// partSize: valid during the call), not in the message's text.
using MessageTaker = std::function<void(Message& message, const char* part, size_t partSize)>;
char* ReadRoom(MessageReader* reader, size_t size, size_t* room);
bool TakeRead(MessageReader* reader, size_t got, const MessageTaker& take);

#endif
