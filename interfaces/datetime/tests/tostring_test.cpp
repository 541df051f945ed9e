// Text forms: DateTime::toString, operator<< and the nine ToString instances.
#include <gtest/gtest.h>

#include <climits>
#include <iomanip>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "datetime/datetime.hpp"
#include "datetime/tostring.hpp"

namespace {

using kov::iface::datetime::DateTime;
using kov::iface::datetime::IDummy;
using kov::iface::datetime::InterfaceBrokers;
using kov::iface::datetime::ToString;

// Pairs a value with the one literal text that toString, operator<< and ToString must all produce
// for it.
struct TextCase {
  DateTime value;
  std::string text;
};

// Fields such as month 13, hour 24 or second -5 are expected back exactly as given, so the text
// form neither rejects nor normalizes a value that is no real date.
std::vector<TextCase> TextCases() {
  return {
      {DateTime(), "DateTime; year=0; month=0; day=0; hour=0; minute=0; second=0"},
      {DateTime(2024, 3, 7, 9, 5, 0),
       "DateTime; year=2024; month=3; day=7; hour=9; minute=5; second=0"},
      {DateTime(-1, 13, 0, 24, 60, -5),
       "DateTime; year=-1; month=13; day=0; hour=24; minute=60; second=-5"},
      {DateTime(INT_MIN, INT_MAX, 1, 2, 3, 4),
       "DateTime; year=-2147483648; month=2147483647; day=1; hour=2; minute=3; second=4"},
  };
}

TEST(ToStringTest, DateTimeTextForms) {
  for (const TextCase& c : TextCases()) {
    EXPECT_EQ(c.value.toString(), c.text);
    std::ostringstream stream;
    stream << c.value;
    EXPECT_EQ(stream.str(), c.text) << "operator<<";
    EXPECT_EQ(ToString(c.value), c.text) << "ToString";
  }
}

TEST(ToStringTest, StreamNumberSettingsDoNotReachTheText) {
  const DateTime value(2024, 3, 7, 9, 5, 0);
  std::ostringstream stream;
  // Had these flags reached the fields, the year 2024 would come out as 0X7E8.
  stream << std::hex << std::showbase << std::uppercase << std::showpos << value;
  EXPECT_EQ(stream.str(), value.toString());
  // The caller's settings stay as they were.
  EXPECT_TRUE(stream.flags() & std::ios::hex);
}

TEST(ToStringTest, WidthAndFillPadTheWholeTextOnce) {
  const DateTime value(2024, 3, 7, 9, 5, 0);
  const std::string text = value.toString();
  // Guards the unsigned subtractions below: a text longer than 70 would wrap 70 - text.size() to a
  // huge count. The text here has 63 characters, which leaves 7 for padding.
  ASSERT_LT(text.size(), 70u);
  {
    std::ostringstream stream;
    // With no alignment set the padding goes in front: seven stars and then the text, rather than
    // a width spent on the first piece written.
    stream << std::setw(70) << std::setfill('*') << value;
    EXPECT_EQ(stream.str(), std::string(70 - text.size(), '*') + text);
    EXPECT_EQ(stream.width(), 0);
    stream << value;  // the width applied to one item only
    EXPECT_EQ(stream.str().size(), 70 + text.size());
  }
  {
    std::ostringstream stream;
    stream << std::left << std::setw(70) << std::setfill('*') << value;
    EXPECT_EQ(stream.str(), text + std::string(70 - text.size(), '*'));
  }
  {
    std::ostringstream stream;
    stream << std::setw(10) << std::setfill('*') << value;
    EXPECT_EQ(stream.str(), text) << "a width smaller than the text has no effect";
  }
}

TEST(ToStringTest, InsertionChainsAndRespectsFailedStreams) {
  const DateTime a(1, 2, 3, 4, 5, 6);
  std::ostringstream stream;
  std::ostream& result = stream << a << "|" << a;
  EXPECT_EQ(&result, &stream);
  EXPECT_EQ(stream.str(), a.toString() + "|" + a.toString());

  std::ostringstream failed;
  // A stream that has already failed must take no characters at all, not even part of the text.
  failed.setstate(std::ios::failbit);
  failed << a;
  EXPECT_EQ(failed.str(), "");
}

TEST(ToStringTest, UnsignedChar) {
  // An unsigned char becomes the character itself, not its number: 65 gives "A". Code 0 must give
  // a string of length one, so the expected value uses the count constructor; a plain "\0" literal
  // would convert to an empty string.
  const std::vector<std::pair<unsigned char, std::string>> cases = {
      {65, "A"}, {0, std::string(1, '\0')}, {'0', "0"}, {255, std::string(1, '\xff')}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(ToString(value), text) << "code " << int{value};
  }
  EXPECT_EQ(ToString(static_cast<unsigned char>(0)).size(), 1u);
}

TEST(ToStringTest, Int) {
  const std::vector<std::pair<int, std::string>> cases = {{0, "0"},
                                                          {-42, "-42"},
                                                          {1234567, "1234567"},
                                                          {INT_MIN, "-2147483648"},
                                                          {INT_MAX, "2147483647"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(ToString(value), text);
}

TEST(ToStringTest, LongLong) {
  // The limits lie outside the range of a 32-bit int, so a conversion that narrows on the way
  // would show.
  const std::vector<std::pair<long long, std::string>> cases = {
      {0, "0"},
      {-1, "-1"},
      {std::numeric_limits<long long>::min(), "-9223372036854775808"},
      {std::numeric_limits<long long>::max(), "9223372036854775807"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(ToString(value), text);
}

TEST(ToStringTest, Double) {
  // The expected texts follow the stream default of six significant digits: 123456 stays whole,
  // while 1234567 is rounded to 1.23457e+06. The text therefore does not always give back the same
  // double.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.5, "0.5"}, {100.0, "100"},   {1.0 / 3, "0.333333"}, {1234567.0, "1.23457e+06"},
      {0.0, "0"},   {-2.25, "-2.25"}, {1e-5, "1e-05"},       {123456.0, "123456"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(ToString(value), text) << text;
}

TEST(ToStringTest, String) {
  // The explicit length 4 keeps both NUL bytes; without it the string would end after "a".
  const std::vector<std::string> cases = {"", "plain", std::string("a\0b\0", 4), "line\nend"};
  for (const std::string& value : cases) {
    EXPECT_EQ(ToString(value), value);
    EXPECT_EQ(ToString(value).size(), value.size());
  }
}

TEST(ToStringTest, Bool) {
  EXPECT_EQ(ToString(true), "1");
  EXPECT_EQ(ToString(false), "0");
}

template <typename T>
std::string PointerText(const std::shared_ptr<T>& pointer) {
  std::ostringstream stream;
  // How an address is spelled depends on the standard library, so the expected text is made by
  // streaming the raw pointer instead of being written as a literal.
  stream << static_cast<const void*>(pointer.get());
  return stream.str();
}

template <typename T>
void ExpectPointerTexts() {
  // The types are only declared here; an aliasing pointer gives a stored address without an
  // object, which is all the inserter looks at.
  static int storage = 0;
  const std::shared_ptr<T> null;
  // The empty owner leaves the use count at 0, so nothing is ever deleted through the cast
  // address.
  const std::shared_ptr<T> set(std::shared_ptr<int>(), reinterpret_cast<T*>(&storage));
  EXPECT_EQ(ToString(null), PointerText(null));
  EXPECT_EQ(ToString(set), PointerText(set));
  EXPECT_NE(ToString(set), ToString(null));
  // Neither the count nor anything else of the pointer shows.
  const auto owner = std::make_shared<int>(1);
  const std::shared_ptr<T> counted(owner, reinterpret_cast<T*>(&storage));
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy raises the use count
  const std::shared_ptr<T> second = counted;
  // Both hold the address of storage, but the use count is 3 here (owner, counted, second) and 0
  // for set.
  EXPECT_EQ(ToString(counted), ToString(set));
}

TEST(ToStringTest, SharedPointerToIDummy) {
  ExpectPointerTexts<IDummy>();
}

TEST(ToStringTest, SharedPointerToInterfaceBrokers) {
  ExpectPointerTexts<InterfaceBrokers>();
}

// Each call makes a fresh stream with the global locale of the moment.
TEST(ToStringTest, UsesTheGlobalLocaleOfTheMoment) {
  struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // The character with value 3 asks for groups of three digits, counted from the right.
    std::string do_grouping() const override { return "\3"; }
  };
  // The locale takes ownership of the facet, so the test never deletes it. The previous global
  // locale is kept because the change affects the whole process.
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Grouping));
  const std::string grouped = ToString(1234567);
  const std::string date = DateTime(2024, 1, 1, 0, 0, 0).toString();
  // Restored before the checks, so that a failed expectation does not leave the grouping in place
  // for later tests.
  std::locale::global(saved);
  EXPECT_EQ(grouped, "1,234,567");
  EXPECT_EQ(date, "DateTime; year=2,024; month=1; day=1; hour=0; minute=0; second=0");
  EXPECT_EQ(ToString(1234567), "1234567");
}

}  // namespace
