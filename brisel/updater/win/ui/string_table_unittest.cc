// The string table inside the built updater program, read back through the
// loader's pointer form, as the program itself reads it.
#include <windows.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brisel/updater/win/ui/test/program_strings.h"
#include "gtest/gtest.h"

namespace {

// Each message owns a block of 78 consecutive ids, one per language, so an id is the block's first
// id plus the language's offset.
constexpr int kLanguageCount = 78;
// For example, the en-us text of the message at 1678 has the id 1693.
constexpr int kEnUsOffset = 15;
constexpr int kEnGbOffset = 14;
constexpr unsigned kFirstId = 1600;
// There are 62 messages of 78 languages, 4836 ids, so the last one is 6435. Adding a message or a
// language means changing the numbers here and in the tests below.
constexpr unsigned kLastId = 1600 + 62 * 78 - 1;

// The base id is the first of the message's block and not the id of the English text, which lies
// 15 further on.
struct Message {
  unsigned base_id;
  const wchar_t* text;
};

// The en-us texts as the product defines them.
constexpr Message kEnUsTexts[] = {
    {1600,
     L"Install error: Your network administrator has applied a Group Policy "
     L"that prevents installation: $1"},
    {1678, L"Installation complete"},
    {1756, L"Canceling..."},
    {1834, L"Cancel Installation"},
    {1912, L"Close"},
    {1990, L"Downloading..."},
    {2068, L"Download complete"},
    {2146, L"The downloaded file failed verification."},
    {2224,
     L"Unable to connect to the Internet. HTTP 403 Forbidden. Please check "
     L"your proxy configuration."},
    {2302,
     L"Unable to connect to the Internet. Proxy server requires "
     L"authentication."},
    {2380,
     L"Unable to connect to the Internet. HTTP 401 Unauthorized. Please check "
     L"your proxy configuration."},
    {2458, L"Extra code: $1."},
    {2536, L"Failed to run setup with elevated privileges. $1"},
    {2614, L"Varnel"},
    {2692, L"Download error: $1."},
    {2770, L"Installer error: $1"},
    {2848, L"Install error: $1"},
    {2926, L"Setup error: $1. $2"},
    {3004, L"Service error: $1."},
    {3082, L"Startup error: $1."},
    {3160, L"Unpack error: $1."},
    {3238, L"Update check error: $1."},
    {3316, L"Help"},
    {3394,
     L"Installation failed because your computer does not meet the minimum "
     L"hardware requirements."},
    {3472, L"Initializing..."},
    {3550, L"Installation Stopped"},
    {3628, L"$1 Installer"},
    {3706, L"Install error: The installer process failed to start."},
    {3784,
     L"Install error: The installer did not complete. The installation has "
     L"been aborted."},
    {3862, L"Installing..."},
    {3940, L"Reboot required: $1"},
    {4018, L"Installation not complete. Are you sure you want to cancel?"},
    {4096, L"Installation failed. Please try again."},
    {4174, L"Installation failed because of an update server internal error."},
    {4252, L"Varnel Updater Internal Service"},
    {4330, L"Install error: The installer filename is invalid or unsupported."},
    {4408, L"Minimize"},
    {4486,
     L"Installation failed because the update server does not have any hash "
     L"data for the application."},
    {4564,
     L"Unable to connect to the Internet. If you use a firewall, please ensure "
     L"$1 is in the allowlist."},
    {4642, L"No update is available"},
    {4720,
     L"Installation failed because this version of the operating system is not "
     L"supported."},
    {4798, L"Restart Later"},
    {4876, L"Restart Now"},
    {4954,
     L"Installation failed because access is restricted in this country."},
    {5032, L"Resume Installation"},
    {5110, L"The installation has been cancelled."},
    {5188,
     L"Thanks for installing. You must restart all your browsers before using "
     L"$1."},
    {5266,
     L"Thanks for installing. You must restart your browser before using $1."},
    {5344,
     L"Thanks for installing. You must restart your computer before using $1."},
    {5422,
     L"Startup error: another instance of setup is currently running, please "
     L"try again later."},
    {5500, L"Unable to install, the application is unknown to the server."},
    {5578, L"Failed to cache the downloaded installer. Error: $1."},
    {5656, L"Installation failed because of an unsupported protocol error."},
    {5734, L"Close"},
    {5812, L"Not enough disk space."},
    {5890,
     L"Installation failed because your version of Windows is not supported."},
    {5968,
     L"Keeps your Varnel software up to date. If this service is disabled or "
     L"stopped, your Varnel software will not be kept up to date, meaning "
     L"security vulnerabilities that may arise cannot be fixed and features "
     L"may not work. This service uninstalls itself when there is no Varnel "
     L"software using it."},
    {6046, L"Varnel Updater Service"},
    {6124, L"Connecting to the Internet..."},
    {6202, L"Waiting to install..."},
    {6280,
     L"Startup error: please run the installer as a regular user, not as "
     L"administrator."},
    {6358, L"Startup error: please run the installer as administrator."},
};

class StringTableTest : public testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so a program that could not be
  // loaded is reported once, with the system's error code, and not as thousands of absent strings.
  void SetUp() override { ASSERT_TRUE(strings_.loaded()) << ::GetLastError(); }

  // The string `id`, or nullopt when the loader has none.
  std::optional<std::wstring> Load(unsigned id) const {
    return strings_.Load(id);
  }

  // Takes the message and the language apart, where Load takes the finished id.
  std::wstring Text(unsigned base_id, int offset) const {
    return strings_.Text(base_id, offset);
  }

  const updater::test::ProgramStrings strings_{UPDATER_EXE_PATH};
};

// Collects each dollar sign with the character after it, so "Setup error: $1. $2" gives "$1" and
// "$2". A multiset ignores the order, which a translation may change, but still counts repeats.
std::multiset<std::wstring> Placeholders(const std::wstring& text) {
  std::multiset<std::wstring> found;
  for (size_t at = text.find(L'$'); at != std::wstring::npos;
       at = text.find(L'$', at + 1)) {
    found.insert(text.substr(at, 2));
  }
  return found;
}

// Walks the whole range, so a gap in any block is found, then tries the ids just outside it, 1599
// and 6436.
TEST_F(StringTableTest, EveryIdOfTheTableLoadsAndNoOtherDoes) {
  for (unsigned id = kFirstId; id <= kLastId; ++id) {
    const std::optional<std::wstring> text = Load(id);
    // Stops at the first absent id, since the checks below need a text to look at.
    ASSERT_TRUE(text.has_value()) << id;
    EXPECT_FALSE(text->empty()) << id;
    // The loader's pointer form gives a length and not a terminated string, so a null stored in
    // the table would become part of the text.
    EXPECT_EQ(text->find(L'\0'), std::wstring::npos) << id;
  }
  EXPECT_FALSE(Load(kFirstId - 1).has_value());
  EXPECT_FALSE(Load(kLastId + 1).has_value());
}

TEST_F(StringTableTest, EnUsTextsAreTheProductTexts) {
  // Ties the list above to the count that the last id is computed from.
  ASSERT_EQ(std::size(kEnUsTexts), 62u);
  for (size_t k = 0; k < std::size(kEnUsTexts); ++k) {
    const Message& message = kEnUsTexts[k];
    // Keeps the list complete and in order: entry 1 must be 1678 and entry 61 must be 6358.
    EXPECT_EQ(message.base_id, kFirstId + 78 * k);
    EXPECT_EQ(Text(message.base_id, kEnUsOffset), message.text)
        << message.base_id;
  }
}

// Compares every language, English included, with the en-us text of the same message.
TEST_F(StringTableTest, EverySlotKeepsThePlaceholdersAndTheProductName) {
  for (const Message& message : kEnUsTexts) {
    const std::wstring english(message.text);
    for (int offset = 0; offset < kLanguageCount; ++offset) {
      const std::wstring text = Text(message.base_id, offset);
      // A lost or doubled placeholder would leave a value out of the finished message or repeat
      // it.
      EXPECT_EQ(Placeholders(text), Placeholders(english))
          << message.base_id << " + " << offset;
      // The name is required only where the English text has it, and must then appear unchanged,
      // whatever the script of the language.
      if (english.find(L"Varnel") != std::wstring::npos) {
        EXPECT_NE(text.find(L"Varnel"), std::wstring::npos)
            << message.base_id << " + " << offset;
      }
      for (wchar_t c : text) {
        // Rules out control characters, among them tabs and line breaks, and the Unicode line and
        // paragraph separators, so every text stays on one line. The character is printed as a
        // number because it may not be visible.
        EXPECT_TRUE(c >= 0x20 && c != 0x7f && c != 0x2028 && c != 0x2029)
            << message.base_id << " + " << offset << ": " << int{c};
      }
    }
  }
}

// Outside English, a slot holds the en-us text only where that text is a
// name, which no language translates.
TEST_F(StringTableTest, OnlyNamesAreShared) {
  // Keyed by message, so a text that many languages share is listed once.
  std::map<unsigned, std::wstring> shared;
  for (const Message& message : kEnUsTexts) {
    for (int offset = 0; offset < kLanguageCount; ++offset) {
      // Both English slots are left out, as they may rightly hold the same text.
      if (offset == kEnUsOffset || offset == kEnGbOffset)
        continue;
      if (Text(message.base_id, offset) == message.text)
        shared[message.base_id] = message.text;
    }
  }
  // Comparing whole maps works both ways: an untranslated message adds an entry and fails, and so
  // would the name if no other language kept it.
  const std::map<unsigned, std::wstring> names = {{2614, L"Varnel"}};
  EXPECT_EQ(shared, names);
}

}  // namespace
