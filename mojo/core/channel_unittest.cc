/*
 * Exercises the framing, parsing and ciphering of Channel without a pipe. TestChannel keeps the
 * messages written to it, so a frame built by one channel can be fed to another through
 * ReserveReadSpace and ParseReceivedBytes, the same two calls a pipe read makes. RecordingOwner
 * copies the payloads that come out and can refuse one of them. The cipher setting lives outside
 * the channels and is taken by a channel at its construction, so a test has to set it before
 * creating the channel it concerns.
 */
#include "mojo/core/channel.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace mojo::core {
namespace {

struct RecordingOwner : ChannelOwner {
  bool UsesIpczFraming() override { return true; }
  bool OnFrameReceived(std::span<const uint8_t> payload) override {
    frames.emplace_back(payload.begin(), payload.end());
    // The frame is stored before the verdict, so a refused one still appears in `frames`: with
    // refuse_frame 2 the second call returns false and leaves two entries. The count is at least 1
    // here, which is why 0 refuses none.
    return frames.size() != refuse_frame;
  }
  void OnChannelFailure(ChannelFailure failure) override {
    failures.push_back(failure);
  }
  void OnChannelDestroyed() override { ++destroyed; }

  // The 1-based number of the frame to refuse; 0 refuses none.
  size_t refuse_frame = 0;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<ChannelFailure> failures;
  int destroyed = 0;
};

// A channel without a pipe: writes are kept, reads are fed by the test.
class TestChannel : public Channel {
 public:
  explicit TestChannel(ChannelOwner* owner) : Channel(owner) {}
  void Start() override {}
  void ShutDownImpl() override {}
  void Write(std::unique_ptr<ChannelMessage> message) override {
    written.push_back(std::move(message));
  }
  void LeakPipeHandle() override {}

  // Feeds bytes as one read of up to the hinted size each; false when the
  // parser refused them.
  bool Feed(std::span<const uint8_t> bytes) {
    // Empty input makes no read and returns true.
    while (!bytes.empty()) {
      // The reservation writes the real size back into its argument, so it gets a copy and
      // next_hint changes only by the parser's answer.
      size_t hint = next_hint;
      uint8_t* space = ReserveReadSpace(&hint);
      if (!space)
        return false;
      // Room is promised for `hint` bytes only: 10000 bytes fed at the default hint start with a
      // read of 4096.
      const size_t n = std::min(hint, bytes.size());
      memcpy(space, bytes.data(), n);
      bytes = bytes.subspan(n);
      if (!ParseReceivedBytes(n, &next_hint))
        return false;
    }
    return true;
  }

  std::vector<std::unique_ptr<ChannelMessage>> written;
  // Starts at 0 for a first read of the default size and is kept between calls of Feed, so a frame
  // may be spread over several calls.
  size_t next_hint = 0;
};

// Owns the reference a new channel starts with and drops it at the end of the scope. It must not
// be copied, as each copy would release that same reference; NewChannel's result is built in
// place. The owner has to be declared before it, because the channel's destructor still calls the
// owner.
struct ChannelPtr {
  TestChannel* operator->() const { return channel; }
  ~ChannelPtr() { channel->ReleaseRef(); }
  TestChannel* channel;
};

std::vector<uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Takes the message back out of `written`, so the writer is left as it was, and copies the bytes
// before the message is destroyed. The frame is enciphered or clear according to the writer's
// setting and key at the time of the call.
std::vector<uint8_t> FrameOf(TestChannel& writer,
                             std::span<const uint8_t> payload) {
  WriteTransmission(writer, payload, {});
  std::unique_ptr<ChannelMessage> message = std::move(writer.written.back());
  writer.written.pop_back();
  return {message->frame(), message->frame() + message->frame_size()};
}

// Builds a clear frame by hand, so it suits only readers with the cipher off. The announced
// `frame_size` and the `actual_bytes` present are independent, which lets a header lie about what
// follows it; the rest is filled with 0xAB.
std::vector<uint8_t> RawFrame(uint16_t header_size,
                              uint16_t handle_count,
                              uint32_t frame_size,
                              size_t actual_bytes) {
  std::vector<uint8_t> frame(actual_bytes, 0xAB);
  FrameHeader header = {};
  header.header_size = header_size;
  header.handle_count = handle_count;
  header.frame_size = frame_size;
  // With fewer than 24 bytes only the start of the header fits.
  memcpy(frame.data(), &header, std::min(sizeof(header), frame.size()));
  return frame;
}

class ChannelTest : public testing::Test {
 protected:
  // Runs before the test body, hence before any channel of the test takes the setting.
  explicit ChannelTest(bool cipher = false) {
    SetFrameCipherOnForTesting(cipher);
  }
  // Keeps the setting from carrying over into the next test.
  ~ChannelTest() override { SetFrameCipherOnForTesting(std::nullopt); }

  ChannelPtr NewChannel(RecordingOwner& owner) {
    return {new TestChannel(&owner)};
  }

  RecordingOwner owner_;
};

TEST_F(ChannelTest, InlineAndHeapFrames) {
  ChannelPtr channel = NewChannel(owner_);
  // 208 is the largest inline payload, 232 - 24; one byte more makes a frame of 233 bytes, which
  // has to go to the heap.
  for (size_t size : {size_t{0}, size_t{208}, size_t{209}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> payload(size, 7);
    WriteTransmission(*channel.channel, payload, {});
    ChannelMessage& message = *channel->written.back();
    EXPECT_EQ(message.frame_size(), size + 24);
    EXPECT_EQ(message.is_inline(), size <= 208);
    FrameHeader header;
    memcpy(&header, message.frame(), 24);
    EXPECT_EQ(header.header_size, 24);
    EXPECT_EQ(header.handle_count, 0);
    EXPECT_EQ(header.frame_size, size + 24);
    EXPECT_EQ(memcmp(header.nonce_tail, "\0\0\0\0\0\0\0\0", 8), 0);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), message.frame() + 24));
  }
  EXPECT_EQ(channel->written.size(), 3u);
}

TEST_F(ChannelTest, FramesRoundTripThroughTheParser) {
  ChannelPtr writer = NewChannel(owner_);
  RecordingOwner reader_owner;
  ChannelPtr reader = NewChannel(reader_owner);
  std::vector<uint8_t> stream = FrameOf(*writer.channel, Bytes("one"));
  std::vector<uint8_t> second = FrameOf(*writer.channel, {});
  stream.insert(stream.end(), second.begin(), second.end());
  // Both frames in one read, dispatched in order.
  size_t hint = 0;
  uint8_t* space = reader->ReserveReadSpace(&hint);
  EXPECT_EQ(hint, 4096u);
  // The stream is 27 + 24 = 51 bytes, well within the 4096 reserved.
  memcpy(space, stream.data(), stream.size());
  ASSERT_TRUE(reader->ParseReceivedBytes(stream.size(), &hint));
  ASSERT_EQ(reader_owner.frames.size(), 2u);
  EXPECT_EQ(reader_owner.frames[0], Bytes("one"));
  // A frame of nothing but a header is still dispatched, with an empty payload.
  EXPECT_TRUE(reader_owner.frames[1].empty());
  // Nothing is left over, so the next read may use the default size.
  EXPECT_EQ(hint, 0u);
  EXPECT_EQ(reader->receive_buffer_for_testing().filled(), 0u);
}

TEST_F(ChannelTest, ARefusedFrameEndsTheParsingOfItsRead) {
  ChannelPtr writer = NewChannel(owner_);
  RecordingOwner reader_owner;
  reader_owner.refuse_frame = 2;
  ChannelPtr reader = NewChannel(reader_owner);
  std::vector<uint8_t> stream;
  for (const char* text : {"one", "refused", "after"}) {
    std::vector<uint8_t> frame = FrameOf(*writer.channel, Bytes(text));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  size_t hint = 0;
  uint8_t* space = reader->ReserveReadSpace(&hint);
  memcpy(space, stream.data(), stream.size());
  // All three frames, 27 + 31 + 29 = 87 bytes, are in the buffer at once; the third is complete
  // but must not reach the owner after the second was refused.
  EXPECT_FALSE(reader->ParseReceivedBytes(stream.size(), &hint));
  ASSERT_EQ(reader_owner.frames.size(), 2u);
  EXPECT_EQ(reader_owner.frames[1], Bytes("refused"));
}

TEST_F(ChannelTest, FrameSplitOverThreeReadsAsksForTheMissingBytes) {
  ChannelPtr writer = NewChannel(owner_);
  RecordingOwner reader_owner;
  ChannelPtr reader = NewChannel(reader_owner);
  const std::vector<uint8_t> payload(976, 3);
  const std::vector<uint8_t> frame = FrameOf(*writer.channel, payload);
  ASSERT_EQ(frame.size(), 1000u);

  // 10 bytes: fewer than a header; nothing happens, default size next.
  size_t hint = 0;
  memcpy(reader->ReserveReadSpace(&hint), frame.data(), 10);
  ASSERT_TRUE(reader->ParseReceivedBytes(10, &hint));
  EXPECT_EQ(hint, 4096u);
  EXPECT_TRUE(reader_owner.frames.empty());
  // 290 more: the header is known, 700 are missing.
  memcpy(reader->ReserveReadSpace(&hint), frame.data() + 10, 290);
  ASSERT_TRUE(reader->ParseReceivedBytes(290, &hint));
  EXPECT_EQ(hint, 700u);
  // A read may bring less than was asked for: 200 of the 700 bytes make 500 present, and the hint
  // has to follow to 1000 - 500.
  memcpy(reader->ReserveReadSpace(&hint), frame.data() + 300, 200);
  ASSERT_TRUE(reader->ParseReceivedBytes(200, &hint));
  EXPECT_EQ(hint, 500u);
  EXPECT_TRUE(reader_owner.frames.empty());
  memcpy(reader->ReserveReadSpace(&hint), frame.data() + 500, 500);
  ASSERT_TRUE(reader->ParseReceivedBytes(500, &hint));
  ASSERT_EQ(reader_owner.frames.size(), 1u);
  EXPECT_EQ(reader_owner.frames[0], payload);
}

TEST_F(ChannelTest, LargeFrameGrowsTheBufferWhichShrinksAfterwards) {
  ChannelPtr writer = NewChannel(owner_);
  RecordingOwner reader_owner;
  ChannelPtr reader = NewChannel(reader_owner);
  const std::vector<uint8_t> frame =
      FrameOf(*writer.channel, std::vector<uint8_t>(10000 - 24, 9));
  ASSERT_TRUE(reader->Feed(frame));
  ASSERT_EQ(reader_owner.frames.size(), 1u);
  EXPECT_EQ(reader_owner.frames[0].size(), 10000u - 24);
  // A frame of 10000 bytes cannot lie in one piece in 4096, so the buffer must have grown for it
  // and gone back once the frame was dispatched.
  EXPECT_EQ(reader->receive_buffer_for_testing().capacity(), 4096u);
}

TEST_F(ChannelTest, HeaderTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
    size_t payload_size;
  };
  // The arguments of RawFrame are header size, handle count, announced size and bytes present. An
  // accepted payload is the announced size less the header size, so 40 - 16 = 24 in the first row.
  // The last two rows supply only the header, so the verdict has to come from it alone.
  const Case cases[] = {
      {"header size 16", RawFrame(16, 0, 40, 40), true, 24},
      {"header size 24", RawFrame(24, 0, 40, 40), true, 16},
      {"header size 15", RawFrame(15, 0, 40, 40), false, 0},
      {"frame smaller than header", RawFrame(24, 0, 23, 40), false, 0},
      {"one handle", RawFrame(24, 1, 40, 40), false, 0},
      {"above the size bound", RawFrame(24, 0, kMaxFrameSize + 1, 24), false,
       0},
      {"4 GiB announced", RawFrame(24, 0, 0xFFFFFFFF, 24), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOwner owner;
    ChannelPtr channel = NewChannel(owner);
    EXPECT_EQ(channel->Feed(c.bytes), c.accepted);
    ASSERT_EQ(owner.frames.size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      EXPECT_EQ(owner.frames[0].size(), c.payload_size);
    }
    // Holds for the oversized rows too: they must be refused before any room is made for the
    // announced size.
    EXPECT_EQ(channel->receive_buffer_for_testing().capacity(), 4096u);
  }
}

TEST_F(ChannelTest, AnnouncedSizeAloneDoesNotGrowTheBuffer) {
  RecordingOwner owner;
  ChannelPtr channel = NewChannel(owner);
  // Just below the bound, but only 8 KiB arrive.
  std::vector<uint8_t> bytes = RawFrame(24, 0, kMaxFrameSize, 8192);
  ASSERT_TRUE(channel->Feed(bytes));
  EXPECT_TRUE(owner.frames.empty());
  // The limit is 139264 bytes, against the 256 MiB announced: growth has to follow the bytes that
  // arrived.
  EXPECT_LE(channel->receive_buffer_for_testing().capacity(),
            8192u + 2 * 65536u);
}

TEST_F(ChannelTest, DestructionTellsTheOwner) {
  RecordingOwner owner;
  (new TestChannel(&owner))->ReleaseRef();
  // ReleaseRef dropped the only reference, so the channel was deleted inside that call.
  EXPECT_EQ(owner.destroyed, 1);
}

TEST_F(ChannelTest, ProcessTypeMapping) {
  // Pairs of process type and expected sample. 10 and 11 change places, 12, 39 and 41 share sample
  // 11, and 40 and 42 have samples of their own; 39 and 41 pin down both sides of 40.
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0}, {9, 9}, {10, 11}, {11, 10}, {12, 11}, {39, 11},
      {40, 12}, {41, 11}, {42, 2}};
  for (auto [type, sample] : cases)
    EXPECT_EQ(MapProcessTypeForHistogram(type), sample) << type;
}

// Damaged frames of every kind: each gets a verdict, nothing crashes or
// hangs, and the buffer never holds much more than what was fed.
TEST_F(ChannelTest, DamagedStreamsGetAVerdict) {
  ChannelPtr writer = NewChannel(owner_);
  std::vector<uint8_t> good;
  // The sizes cover an empty frame, a small one, the largest inline one, a heap one and one of
  // 5024 bytes that outgrows the default buffer.
  for (size_t size : {0, 5, 208, 300, 5000}) {
    std::vector<uint8_t> frame =
        FrameOf(*writer.channel, std::vector<uint8_t>(size, 0x42));
    good.insert(good.end(), frame.begin(), frame.end());
  }
  // The fixed seed gives the same damage on every run, so a failure can be repeated.
  std::mt19937 random(26);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> damaged = good;
    const int edits = 1 + random() % 4;
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % damaged.size();
      // One edit overwrites a byte, cuts the stream off at `at`, or inserts a byte and so shifts
      // everything behind it.
      switch (random() % 3) {
        case 0:
          damaged[at] = static_cast<uint8_t>(random());
          break;
        case 1:
          damaged.resize(at);
          break;
        default:
          damaged.insert(damaged.begin() + at, static_cast<uint8_t>(random()));
      }
      // A cut at 0 leaves nothing, and the next edit would take a remainder by a size of zero.
      if (damaged.empty())
        damaged.push_back(0);
    }
    RecordingOwner owner;
    ChannelPtr reader = NewChannel(owner);
    // Accepted does not mean complete: a stream cut in the middle of a frame passes, since the
    // parser just waits for the rest.
    if (reader->Feed(damaged))
      ++accepted;
    else
      ++refused;
    size_t delivered = 0;
    for (const auto& frame : owner.frames)
      delivered += frame.size();
    EXPECT_LE(delivered, damaged.size());
    // The bound depends on the bytes fed, so a damaged header that announces a huge frame cannot
    // raise it.
    EXPECT_LE(reader->receive_buffer_for_testing().capacity(),
              2 * damaged.size() + 2 * 65536);
  }
  // Both outcomes have to occur, or the loop would have tried only one side of the parser.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

class ChannelCipherTest : public ChannelTest {
 protected:
  ChannelCipherTest() : ChannelTest(true) {}
};

// Key streams made by python3-cryptography's ChaCha20 with the default
// settings: the nonce word, a zero tail, counters 0 and 1.
constexpr char kPayload[] =
    "frames hide their bytes from casual reading, no more";
// Covers the 16 header bytes that follow the clear nonce tail.
constexpr uint8_t kDefaultKeyStream0[16] = {
    0x20, 0x2b, 0xe9, 0xc1, 0xd7, 0xb1, 0xaa, 0xa3,
    0xf6, 0x4b, 0xd1, 0x9c, 0x16, 0x3e, 0x5d, 0xcd};
constexpr uint8_t kDefaultPayload[52] = {
    0x0d, 0x98, 0xee, 0x6a, 0x5f, 0xc9, 0x88, 0xa3, 0x00, 0x81, 0x67,
    0xd6, 0x14, 0x6a, 0xb3, 0x7e, 0xd0, 0xed, 0xba, 0xf3, 0xb0, 0x5e,
    0x6e, 0xd9, 0x3c, 0x6d, 0xd9, 0x3f, 0x94, 0x34, 0x66, 0x63, 0xee,
    0xb1, 0x16, 0xa8, 0x82, 0x9a, 0x4b, 0x28, 0x4b, 0xa0, 0x3b, 0x00,
    0x40, 0x48, 0x76, 0xe4, 0xa1, 0xf5, 0x19, 0x56};
// The same with the per-channel value 0x11 x 32 (masked).
constexpr uint8_t kChannelKeyStream0[16] = {
    0xfb, 0xaa, 0xd5, 0x6c, 0xc6, 0x14, 0xca, 0xd3,
    0x63, 0xa8, 0x28, 0xa1, 0x31, 0xa1, 0xc5, 0xf2};
constexpr uint8_t kChannelPayload[52] = {
    0xf1, 0x3b, 0x61, 0x34, 0xec, 0x96, 0x5d, 0x85, 0xbe, 0xd9, 0x79,
    0xb7, 0x6e, 0x47, 0x5c, 0x3c, 0x78, 0xd6, 0xd6, 0xf5, 0xa9, 0xa1,
    0x20, 0xaf, 0xc7, 0x82, 0x3d, 0x2a, 0x4f, 0xc5, 0x71, 0x09, 0x6a,
    0x7b, 0x66, 0xe1, 0xd8, 0x18, 0x5e, 0xe8, 0x98, 0xe6, 0xf5, 0x70,
    0x21, 0x1f, 0xd7, 0x1a, 0xbb, 0xe3, 0x78, 0x83};

// Checks a frame that carries the 52 bytes of kPayload. The header is deciphered with the expected
// key stream and compared field by field, leaving send_time_us out, while the payload is compared
// directly with its expected enciphered bytes.
void ExpectEnciphered(const std::vector<uint8_t>& frame,
                      const uint8_t* key_stream0,
                      const uint8_t* payload) {
  ASSERT_EQ(frame.size(), 24u + 52u);
  EXPECT_EQ(memcmp(frame.data(), "\0\0\0\0\0\0\0\0", 8), 0);
  uint8_t clear[16];
  for (int i = 0; i < 16; ++i)
    clear[i] = frame[8 + i] ^ key_stream0[i];
  FrameHeader header;
  // Only the part behind nonce_tail is filled; nonce_tail itself stays unset and is not read.
  memcpy(reinterpret_cast<uint8_t*>(&header) + 8, clear, 16);
  EXPECT_EQ(header.header_size, 24);
  EXPECT_EQ(header.handle_count, 0);
  EXPECT_EQ(header.frame_size, 76u);
  EXPECT_EQ(memcmp(frame.data() + 24, payload, 52), 0);
}

TEST_F(ChannelCipherTest, FramesMatchChaCha20WithTheDefaultAndChannelKeys) {
  ChannelPtr writer = NewChannel(owner_);
  const std::vector<uint8_t> payload = Bytes(kPayload);
  ExpectEnciphered(FrameOf(*writer.channel, payload), kDefaultKeyStream0,
                   kDefaultPayload);
  FrameKey key;
  key.fill(0x11);
  // The same writer goes on with the new key, so the second frame shows that the change takes
  // effect on an existing channel.
  writer->SetFrameKey(key);
  ExpectEnciphered(FrameOf(*writer.channel, payload), kChannelKeyStream0,
                   kChannelPayload);
}

TEST_F(ChannelCipherTest, ReaderDeciphersWithTheSameKeyRule) {
  ChannelPtr writer = NewChannel(owner_);
  RecordingOwner reader_owner;
  ChannelPtr reader = NewChannel(reader_owner);
  ASSERT_TRUE(reader->Feed(FrameOf(*writer.channel, Bytes("default"))));
  FrameKey key;
  key.fill(0x5C);
  // Both ends change between the same two frames; a frame is readable only under the key it was
  // written with.
  writer->SetFrameKey(key);
  reader->SetFrameKey(key);
  ASSERT_TRUE(reader->Feed(FrameOf(*writer.channel, Bytes("per channel"))));
  ASSERT_EQ(reader_owner.frames.size(), 2u);
  EXPECT_EQ(reader_owner.frames[0], Bytes("default"));
  EXPECT_EQ(reader_owner.frames[1], Bytes("per channel"));

  // A reader still on the default key cannot read the header.
  RecordingOwner other_owner;
  ChannelPtr other = NewChannel(other_owner);
  // The wrong key turns the header fields into other values, which the header checks refuse.
  EXPECT_FALSE(other->Feed(FrameOf(*writer.channel, Bytes("x"))));
}

TEST_F(ChannelCipherTest, ClearFrameIsMalformed) {
  // The writer is built while the cipher is off and keeps writing clear frames after it is
  // switched on again; the reader, built later, expects enciphered ones.
  SetFrameCipherOnForTesting(false);
  ChannelPtr clear_writer = NewChannel(owner_);
  SetFrameCipherOnForTesting(true);
  RecordingOwner reader_owner;
  ChannelPtr reader = NewChannel(reader_owner);
  EXPECT_FALSE(reader->Feed(FrameOf(*clear_writer.channel, Bytes("clear"))));
  EXPECT_TRUE(reader_owner.frames.empty());
}

}  // namespace
}  // namespace mojo::core
