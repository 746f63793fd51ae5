// Random and damaged inputs: every one gets an answer in range, consumes
// no more than it may, and gives the same answer again and from several
// threads at once.
#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "text_encoding_detection/test/detect.h"
#include "text_encoding_detection/test/sample_file.h"

namespace text_encoding_detection {
namespace {

// Larger than kScanLimit, so inputs fall on both sides of the point where scanning stops.
constexpr size_t kMaxInput = 300 * 1024;
// Equals kScanLimitBytes in detection_state.h and has to change with it, or the upper bound
// checked on bytes_consumed no longer matches.
constexpr int kScanLimit = 256 * 1024;

// Takes one draw per byte whatever the alphabet, and the switch then reshapes it; alphabet 0 keeps
// the draw as it is.
std::string RandomBytes(std::mt19937& rng, size_t size, int alphabet) {
  std::string bytes(size, '\0');
  std::uniform_int_distribution<int> any(0, 255);
  for (char& c : bytes) {
    int b = any(rng);
    switch (alphabet) {
      case 1:  // High bytes only, as in double-byte text.
        b |= 0x80;
        break;
      case 2:  // ASCII with zeros, as in UTF-16 and UTF-32.
        // Odd draws become zeros and even ones printable ASCII: 200 % 0x5F is 10, giving 0x2A.
        b = (b & 1) ? 0 : 0x20 + b % 0x5F;
        break;
      case 3:  // Escapes and shifts among ASCII, as in ISO-2022.
        // Fifteen characters, so the modulus leaves out the terminating NUL. The space after \x0f
        // also ends that escape, which would otherwise swallow the letters a, b and c as hex
        // digits.
        b = "\x1b$()BC@AG\x0e\x0f abc"[b % 15];
        break;
      case 4:  // Mostly ASCII with a few high bytes.
        // One draw in sixteen turns into a high byte from 0x80 to 0xF8 in steps of 8, so 3 gives
        // 0x98.
        b = (b < 16) ? 0x80 | b * 8 : 0x20 + b % 0x5F;
        break;
      default:
        break;
    }
    c = static_cast<char>(b);
  }
  return bytes;
}

// Applies one to eight edits in turn to its own copy. An edit can leave the string empty, so the
// later ones check for that.
std::string Damage(std::mt19937& rng, std::string sample) {
  std::uniform_int_distribution<int> any(0, 255);
  const int edits = 1 + any(rng) % 8;
  for (int i = 0; i < edits; ++i) {
    // The factor spreads 256 possible draws over long samples: a draw of 3 with 1000 bytes gives
    // 23757 % 1000, or 757. The result stays below the size, or is 0 for an empty sample.
    const size_t at = sample.empty() ? 0 : any(rng) * 7919u % sample.size();
    switch (any(rng) % 7) {
      case 0:
        if (!sample.empty())
          sample[at] = static_cast<char>(any(rng));
        break;
      case 1:
        sample.insert(at, 1, static_cast<char>(any(rng)));
        break;
      case 2:
        if (!sample.empty())
          sample.erase(at, 1 + any(rng) % 4);
        break;
      case 3:
        sample.resize(at);
        break;
      case 4: {
        static const char* const kStarts[] = {"\xef\xbb\xbf", "\xff\xfe",
                                              "\xfe\xff",     "%PDF",
                                              "\x1b$B",       "\x1b$)C"};
        sample.insert(0, kStarts[any(rng) % 6]);
        break;
      }
      case 5:
        sample.insert(at, std::string(1 + any(rng) % 6, '\0'));
        break;
      default:
        // Repeats the first `at` bytes at the end, so a damaged sample can grow past kMaxInput.
        sample.append(sample.substr(0, at));
        break;
    }
  }
  return sample;
}

// The fixed seed gives both tests the same list, so an index printed on failure finds its input
// again. An added or removed draw changes the inputs after it.
std::vector<std::string> MakeInputs() {
  std::mt19937 rng(60);
  std::uniform_int_distribution<int> any(0, 999);
  std::vector<std::string> inputs;
  for (int i = 0; i < 2500; ++i) {
    const int pick = any(rng);
    size_t size;
    // About 70% are 0 to 600 bytes long, 26% are 600 to 20580, and the rest reach up to kMaxInput,
    // where 999 * 308 = 307692 is capped.
    if (pick < 700)
      size = any(rng) % 601;
    else if (pick < 960)
      size = 600 + any(rng) * 20;
    else
      size = std::min(kMaxInput, static_cast<size_t>(any(rng)) * 308);
    inputs.push_back(RandomBytes(rng, size, i % 5));
  }
  const std::vector<test::Sample> samples =
      test::ReadSamples(ENCODING_TEST_DATA_DIR "/heldout_names.bin");
  for (size_t i = 0; i < samples.size() && i < 1500; ++i)
    inputs.push_back(Damage(rng, samples[i * 7 % samples.size()].bytes));
  // Long damaged text: joined samples past the scan limit.
  std::string joined;
  for (const test::Sample& sample : samples) {
    if (joined.size() > kMaxInput)
      break;
    joined += sample.bytes;
  }
  // Trims the overshoot of the last sample; the minimum keeps a shorter text from being padded
  // with zeros.
  joined.resize(std::min(joined.size(), kMaxInput));
  for (int i = 0; i < 4; ++i)
    inputs.push_back(Damage(rng, joined));
  return inputs;
}

TEST(DetectionFuzzTest, EveryInputGetsAnAnswerInRange) {
  const std::vector<std::string> inputs = MakeInputs();
  // The random and joined inputs make 2504, so this also fails when fewer than 497 samples were
  // read.
  ASSERT_GT(inputs.size(), 3000u);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    const test::Detection d = test::Detect(input);
    ASSERT_GE(d.encoding, 0) << i;
    ASSERT_LT(d.encoding, kNumEncodings) << i;
    ASSERT_GE(d.bytes_consumed, 0) << i;
    ASSERT_LE(d.bytes_consumed,
              std::min(static_cast<int>(input.size()), kScanLimit))
        << i;
    const test::Detection again = test::Detect(input);
    ASSERT_EQ(d.encoding, again.encoding) << i;
    ASSERT_EQ(d.bytes_consumed, again.bytes_consumed) << i;
    ASSERT_EQ(d.reliable, again.reliable) << i;
  }
}

TEST(DetectionFuzzTest, ThreadsAtOnceGiveTheSameAnswers) {
  const std::vector<std::string> all = MakeInputs();
  std::vector<std::string> inputs;
  // A step of 8 shares no factor with the five alphabets, so the random part still includes each
  // of them.
  for (size_t i = 0; i < all.size(); i += 8)
    inputs.push_back(all[i]);
  std::vector<Encoding> expected;
  for (const std::string& input : inputs)
    expected.push_back(test::Detect(input).encoding);
  constexpr int kThreads = 4;
  // Sized before the threads start; each one appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<Encoding>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&inputs, &answers, t] {
      // Each thread walks the inputs from another starting point.
      for (size_t n = 0; n < inputs.size(); ++n) {
        // With 500 inputs thread 1 starts at 125, and the wrap still takes each thread through
        // every input once.
        const size_t i = (n + t * inputs.size() / kThreads) % inputs.size();
        answers[t].push_back(test::Detect(inputs[i]).encoding);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (size_t n = 0; n < inputs.size(); ++n) {
      // The same formula as in the thread, turning the position n back into the input's index.
      const size_t i = (n + t * inputs.size() / kThreads) % inputs.size();
      ASSERT_EQ(expected[i], answers[t][n]) << "thread " << t << " input " << i;
    }
  }
}

}  // namespace
}  // namespace text_encoding_detection
