#include "brisel/updater/ipc/ferrow_com_json.h"

#include <optional>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/strings/utf_string_conversions.h"
#include "base/values.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// How the server reads a text it accepted.
std::optional<base::Value> ReadAsServer(const std::string& text) {
  EXPECT_TRUE(base::IsStringAscii(text));
  EXPECT_LE(base::ConvertUTF8ToUTF16(text).size(), kMaxFerrowComJsonLength);
  return base::JsonReader::Read(text, 52, 200);
}

base::Value::Dict Entry(int line, std::string str, int message_start = 0) {
  base::Value::Dict dict;
  dict.Set("severity", 0);
  dict.Set("file", "FERROW_a.cc");
  dict.Set("line", line);
  dict.Set("message_start", message_start);
  dict.Set("str", std::move(str));
  return dict;
}

TEST(FerrowComJsonTest, NonAsciiTravelsAsEscapesAndReadsBack) {
  base::Value::Dict prefs;
  // e-acute, a character beyond the BMP, a line separator and "<".
  prefs.Set("zel_identifiers.email",
            "J\xC3\xA9r\xC3\xB4me \xF0\x9F\x98\x80 \xE2\x80\xA8<");
  std::optional<std::string> text = WriteAsciiJson(base::Value(prefs.Clone()));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\\uD83D\\uDE00"), std::string::npos) << *text;
  std::optional<base::Value> back = ReadAsServer(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, base::Value(std::move(prefs)));
}

TEST(FerrowComJsonTest, BinaryValuesCannotBeWritten) {
  base::Value::Dict dict;
  dict.Set("b", base::Value::BlobStorage{1, 2});
  EXPECT_FALSE(WriteAsciiJson(base::Value(std::move(dict))));
}

TEST(FerrowComJsonTest, BatchesFitAndKeepEveryEntryInOrder) {
  base::Value::List entries;
  for (int i = 0; i < 400; ++i) {
    base::Value::Dict entry = Entry(
        i, "[hdr] line " + std::to_string(i) + " caf\xC3\xA9 \xE4\xB8\xAD\n",
        6);
    if (i % 7 == 0) {
      entry.Set("str_bytes", base::Value::BlobStorage{0xE9});
    }
    entries.Append(std::move(entry));
  }
  std::vector<LogMessageBatch> batches = SplitLogMessagesForCom(entries);
  ASSERT_GT(batches.size(), 1u);
  std::vector<base::Value> received;
  for (const LogMessageBatch& batch : batches) {
    std::optional<base::Value> list = ReadAsServer(batch.json);
    ASSERT_TRUE(list && list->is_list()) << batch.json.substr(0, 100);
    EXPECT_EQ(batch.entries, list->GetList().size());
    for (base::Value& entry : list->GetList()) {
      received.push_back(std::move(entry));
    }
  }
  ASSERT_EQ(received.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    base::Value::Dict expected = entries[i].GetDict().Clone();
    expected.Remove("str_bytes");
    EXPECT_EQ(received[i], base::Value(std::move(expected))) << i;
  }
}

TEST(FerrowComJsonTest, TextsThatCannotFitAreCutAtACharacterBoundary) {
  struct Case {
    std::string text;
    int message_start;
  } cases[] = {
      {std::string(40000, 'a'), 6},
      // Three-byte characters that become six-character escapes.
      {[] {
         std::string s;
         for (int i = 0; i < 5000; ++i)
           s += "\xE4\xB8\xAD";
         return s;
       }(),
       0},
      // A header longer than what can be kept.
      {std::string(20000, 'h'), 19000},
  };
  for (const Case& c : cases) {
    base::Value::List entries;
    entries.Append(Entry(1, "before"));
    entries.Append(Entry(2, c.text, c.message_start));
    entries.Append(Entry(3, "after"));
    size_t dropped = 7;
    std::vector<LogMessageBatch> batches =
        SplitLogMessagesForCom(entries, kMaxFerrowComJsonLength, &dropped);
    EXPECT_EQ(dropped, 0u);
    std::vector<base::Value> received;
    for (const LogMessageBatch& batch : batches) {
      std::optional<base::Value> list = ReadAsServer(batch.json);
      ASSERT_TRUE(list);
      for (base::Value& entry : list->GetList()) {
        received.push_back(std::move(entry));
      }
    }
    ASSERT_EQ(received.size(), 3u);
    const base::Value::Dict& cut = received[1].GetDict();
    const std::string& str = *cut.FindString("str");
    EXPECT_TRUE(c.text.starts_with(str));
    EXPECT_TRUE(base::IsStringUtf8(str));
    // The cut entry goes alone and uses nearly the whole length.
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_GT(batches[1].json.size(), kMaxFerrowComJsonLength - 20);
    // What the server demands of each entry still holds.
    EXPECT_LE(*cut.FindInt("message_start"), static_cast<int>(str.size()));
    EXPECT_EQ(*received[2].GetDict().FindString("str"), "after");
  }
}

TEST(FerrowComJsonTest, EntriesThatAreNotDictionariesAreLeftOutAndCounted) {
  base::Value::List entries;
  entries.Append(1);
  entries.Append(Entry(1, "kept"));
  entries.Append("text");
  size_t dropped = 0;
  std::vector<LogMessageBatch> batches =
      SplitLogMessagesForCom(entries, kMaxFerrowComJsonLength, &dropped);
  EXPECT_EQ(dropped, 2u);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(ReadAsServer(batches[0].json)->GetList().size(), 1u);
  // The batch stands for the entries left out around it too.
  EXPECT_EQ(batches[0].entries, 3u);
  EXPECT_TRUE(SplitLogMessagesForCom(base::Value::List()).empty());
}

// An entry too large for any batch even without its message is not left
// out: its other texts are cut at a character boundary, longest first, and
// what the server demands of an entry still holds.
TEST(FerrowComJsonTest, EntriesTooLargeWithoutTheirMessageAreCutNotDropped) {
  std::string file;
  for (int i = 0; i < 9000; ++i) {
    file += "\xC3\xA9";  // Six characters each as an escape.
  }
  base::Value::Dict large = Entry(2, "message", 3);
  large.Set("file", file);
  base::Value::List entries;
  entries.Append(Entry(1, "before"));
  entries.Append(std::move(large));
  entries.Append(Entry(3, "after"));
  size_t dropped = 7;
  std::vector<LogMessageBatch> batches =
      SplitLogMessagesForCom(entries, kMaxFerrowComJsonLength, &dropped);
  EXPECT_EQ(dropped, 0u);
  ASSERT_EQ(batches.size(), 3u);
  size_t entries_answered = 0;
  for (const LogMessageBatch& batch : batches) {
    EXPECT_LE(batch.json.size(), kMaxFerrowComJsonLength);
    entries_answered += batch.entries;
  }
  EXPECT_EQ(entries_answered, 3u);
  std::optional<base::Value> list = ReadAsServer(batches[1].json);
  ASSERT_TRUE(list && list->GetList().size() == 1u);
  const base::Value::Dict& cut = list->GetList()[0].GetDict();
  EXPECT_EQ(*cut.FindInt("line"), 2);
  // The message is kept whole, the file cut inside no character.
  EXPECT_EQ(*cut.FindString("str"), "message");
  EXPECT_EQ(*cut.FindInt("message_start"), 3);
  const std::string& cut_file = *cut.FindString("file");
  EXPECT_GT(cut_file.size(), 4000u);
  EXPECT_LT(cut_file.size(), file.size());
  EXPECT_EQ(cut_file, file.substr(0, cut_file.size()));
  EXPECT_TRUE(base::IsStringUtf8(cut_file));

  // Values other than texts that alone are too large: left out, counted.
  base::Value::Dict numbers = Entry(4, "x");
  base::Value::List many;
  for (int i = 0; i < 5000; ++i) {
    many.Append(i);
  }
  numbers.Set("numbers", std::move(many));
  base::Value::List unfit;
  unfit.Append(std::move(numbers));
  EXPECT_TRUE(
      SplitLogMessagesForCom(unfit, kMaxFerrowComJsonLength, &dropped).empty());
  EXPECT_EQ(dropped, 1u);
}

}  // namespace
}  // namespace updater
