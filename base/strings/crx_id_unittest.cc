/*
 * Runs IsValidCrxId over one table of texts it must accept and one it must refuse, printing the
 * failing text.
 */
#include "base/strings/crx_id.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(CrxIdTest, AcceptsThirtyTwoLettersFromAToP) {
  // Both ends of the letter range appear, and upper and lower case mix within one text.
  const char* const kValid[] = {
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "pppppppppppppppppppppppppppppppp",
      "abcdefghijklmnopabcdefghijklmnop", "ABCDEFGHIJKLMNOPabcdefghijklmnop",
      "mnopabcdefghijklMNOPABCDEFGHIJKL",
  };
  for (const char* id : kValid)
    EXPECT_TRUE(IsValidCrxId(id)) << id;
}

TEST(CrxIdTest, RefusesOtherLengthsAndLetters) {
  // These are std::string because one text ends in a NUL, which a C string would lose, leaving a
  // text refused only for its length.
  const std::string kInvalid[] = {
      "",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "qaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "Qaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa0",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa`",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa{",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa ",
      std::string("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\0", 32),
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xc3\xa1",
  };
  for (const std::string& id : kInvalid)
    EXPECT_FALSE(IsValidCrxId(id)) << id;
}

}  // namespace
}  // namespace base
