// The DateTime value: construction, copies that never share, moves, fields and the order.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "datetime/datetime.hpp"

namespace {

using kov::iface::datetime::DateTime;

// A plain snapshot of the six values. Tests compare snapshots instead of DateTime objects, so a
// wrong field shows up without relying on DateTime's own comparison operators.
struct Fields {
  // Same order as the parameters of DateTime's constructor; the braced lists below are positional
  // and depend on it.
  int year, month, day, hour, minute, second;
};

// Goes through the six getters, so the object must hold a value: on a moved-from one, getYear()
// asserts in debug builds.
Fields Read(const DateTime& value) {
  return {value.getYear(), value.getMonth(),  value.getDay(),
          value.getHour(), value.getMinute(), value.getSecond()};
}

DateTime Make(const Fields& f) {
  return DateTime(f.year, f.month, f.day, f.hour, f.minute, f.second);
}

std::string Show(const Fields& f) {
  return "(" + std::to_string(f.year) + ", " + std::to_string(f.month) + ", " +
         std::to_string(f.day) + ", " + std::to_string(f.hour) + ", " + std::to_string(f.minute) +
         ", " + std::to_string(f.second) + ")";
}

// EXPECT_EQ on two snapshots needs this. It stays in the namespace of Fields, where
// argument-dependent lookup finds it from inside GoogleTest.
bool operator==(const Fields& a, const Fields& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

// GoogleTest finds this by argument-dependent lookup and calls it when a comparison fails; without
// it the message would show the raw bytes of the struct.
void PrintTo(const Fields& f, std::ostream* os) {
  *os << Show(f);
}

// Month and day are 0 as well, so a default value is not a calendar date.
TEST(DateTimeTest, DefaultIsAllZero) {
  EXPECT_EQ(Read(DateTime()), (Fields{0, 0, 0, 0, 0, 0}));
}

// The constructor neither checks nor normalises: February 30 at 25:61:-1 reads back as exactly
// those numbers. The row 1 to 6 has six different values, so two swapped fields cannot go
// unnoticed, and the INT_MIN and INT_MAX row would expose storage narrower than int.
TEST(DateTimeTest, SixValuesAreStoredUnchanged) {
  const std::vector<Fields> cases = {
      {2024, 3, 7, 9, 5, 0},
      {2024, 2, 30, 25, 61, -1},
      {-1, 13, 0, 24, 60, -5},
      {0, 0, 0, 0, 0, 0},
      {INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MAX},
      {1, 2, 3, 4, 5, 6},
  };
  for (const Fields& f : cases) {
    EXPECT_EQ(Read(Make(f)), f) << Show(f);
  }
}

// One row per setter, called through a member pointer so that a single loop covers all six.
struct SetterCase {
  const char* name;
  void (DateTime::*set)(int);
  Fields expected;  // after setting 77 on (1, 2, 3, 4, 5, 6)
};

TEST(DateTimeTest, EachSetterChangesOnlyItsField) {
  const std::vector<SetterCase> cases = {
      {"setYear", &DateTime::setYear, {77, 2, 3, 4, 5, 6}},
      {"setMonth", &DateTime::setMonth, {1, 77, 3, 4, 5, 6}},
      {"setDay", &DateTime::setDay, {1, 2, 77, 4, 5, 6}},
      {"setHour", &DateTime::setHour, {1, 2, 3, 77, 5, 6}},
      {"setMinute", &DateTime::setMinute, {1, 2, 3, 4, 77, 6}},
      {"setSecond", &DateTime::setSecond, {1, 2, 3, 4, 5, 77}},
  };
  for (const SetterCase& c : cases) {
    // Made anew for each row; a shared object would still carry the 77 written by the previous
    // setter.
    DateTime value(1, 2, 3, 4, 5, 6);
    (value.*c.set)(77);
    EXPECT_EQ(Read(value), c.expected) << c.name;
  }
}

// Starts from the all-zero default, so the fields that are not set here must still read 0.
TEST(DateTimeTest, SettersTakeAnyValue) {
  DateTime value;
  value.setMonth(13);
  value.setSecond(-1);
  value.setYear(INT_MIN);
  EXPECT_EQ(Read(value), (Fields{INT_MIN, 13, 0, 0, 0, -1}));
}

// Writes to each side in turn: day 8 in the copy must leave 7 in the original, and hour 10 in the
// original must leave 9 in the copy.
TEST(DateTimeTest, CopyConstructedValuesAreIndependent) {
  DateTime a(2024, 3, 7, 9, 5, 0);
  DateTime b(a);
  EXPECT_EQ(Read(b), Read(a));
  b.setDay(8);
  EXPECT_EQ(a.getDay(), 7);
  a.setHour(10);
  EXPECT_EQ(b.getHour(), 9);
}

// Unlike copy construction, the target already holds a value here, which the assignment has to
// replace.
TEST(DateTimeTest, CopyAssignedValuesAreIndependent) {
  DateTime a(2024, 3, 7, 9, 5, 0);
  DateTime b(1, 1, 1, 1, 1, 1);
  b = a;
  EXPECT_EQ(Read(b), Read(a));
  b.setMinute(6);
  EXPECT_EQ(a.getMinute(), 5);
  a.setYear(1999);
  EXPECT_EQ(b.getYear(), 2024);
}

TEST(DateTimeTest, MoveConstructionTransfersTheValue) {
  DateTime a(2024, 3, 7, 9, 5, 0);
  DateTime b(std::move(a));
  EXPECT_EQ(Read(b), (Fields{2024, 3, 7, 9, 5, 0}));
  {
    // Copying an empty object is allowed.
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    DateTime copy_of_empty(a);
    // A move from an object that is itself empty, so no value changes hands.
    DateTime moved_again(std::move(copy_of_empty));
  }  // both empty; destroyed without harm
  // Giving the moved-from object a new value makes it usable again, and must not disturb the value
  // that b took over.
  a = DateTime(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(Read(a), (Fields{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Read(b), (Fields{2024, 3, 7, 9, 5, 0}));
}

TEST(DateTimeTest, MoveAssignmentTransfersTheValue) {
  DateTime a(2024, 3, 7, 9, 5, 0);
  DateTime b;
  b = std::move(a);
  EXPECT_EQ(Read(b), (Fields{2024, 3, 7, 9, 5, 0}));
  // An empty target becomes holding again, by copy and by move.
  DateTime c(std::move(b));
  // b was emptied by the construction of c, so this copy assignment has to give it a value afresh.
  b = c;
  EXPECT_EQ(Read(b), Read(c));
  // a has been empty since the first move. After this line c is the empty one, which is why the
  // check below compares a with b.
  a = std::move(c);
  EXPECT_EQ(Read(a), Read(b));
}

// Emptiness passes on by copy (source to target) and by move (target to other). Reading an empty
// object would assert in debug builds, so the test shows instead that both targets accept a new
// value afterwards.
TEST(DateTimeTest, AssigningAnEmptyObjectMakesTheTargetEmpty) {
  DateTime source(5, 5, 5, 5, 5, 5);
  DateTime moved(std::move(source));
  DateTime target(1, 1, 1, 1, 1, 1);
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): source is empty
  target = source;
  DateTime other(2, 2, 2, 2, 2, 2);
  other = std::move(target);
  // Both are empty now; they can be given values again.
  target = moved;
  other = moved;
  EXPECT_EQ(Read(target), Read(moved));
  EXPECT_EQ(Read(other), Read(moved));
}

TEST(DateTimeTest, SelfAssignmentKeepsTheValue) {
  DateTime a(2024, 2, 30, 25, 61, -1);
  DateTime& alias = a;  // spelled through an alias so the compiler does not warn
  a = alias;
  EXPECT_EQ(Read(a), (Fields{2024, 2, 30, 25, 61, -1}));
  // A move assignment that dropped its own value before taking the source's would lose it here,
  // since both are the same object.
  a = std::move(alias);
  EXPECT_EQ(Read(a), (Fields{2024, 2, 30, 25, 61, -1}));
}

TEST(DateTimeTest, SelfMoveOfAnEmptyObjectKeepsItEmpty) {
  DateTime a(1, 2, 3, 4, 5, 6);
  DateTime b(std::move(a));
  // Moving an empty object onto itself is allowed.
  DateTime& alias = a;  // NOLINT(bugprone-use-after-move)
  a = std::move(alias);
  // Refilling a from b gives it something readable; b kept its value throughout.
  a = b;
  EXPECT_EQ(Read(a), Read(b));
}

// The chosen reaction to using a moved-from object: an assertion in debug builds.
TEST(DateTimeDeathTest, UsingAMovedFromObjectAssertsInDebugBuilds) {
#ifdef NDEBUG
  // Without assertions the statements below would not die as expected, so the test is reported as
  // skipped.
  GTEST_SKIP() << "assertions are compiled out";
#else
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  DateTime a(1, 2, 3, 4, 5, 6);
  DateTime b(std::move(a));
  // Each statement uses the moved-from `a` on purpose: that is what must assert.
  // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_DEATH((void)a.getYear(), "moved from");
  // Each death statement runs in a child process, so this write never reaches the parent's a,
  // which is still empty for the next checks.
  EXPECT_DEATH(a.setYear(1), "moved from");
  // The two comparisons put the empty object on the left and then on the right, so both operands
  // have to be checked.
  EXPECT_DEATH((void)(a == b), "moved from");
  EXPECT_DEATH((void)(b < a), "moved from");
  // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
#endif
}

// The single expected outcome of a row, from which the results of all the operators are derived.
enum class Order { Less, Equal, Greater };

struct CompareCase {
  const char* name;
  Fields a;
  Fields b;
  Order order;  // of a against b
};

// Fields are compared as signed numbers from year down to second, and the first difference
// decides. Nothing is carried: in 2020-1-1 0:0:60 against 0:1:0 the minutes 0 and 1 differ first,
// so the result is Less although a clock would call the two equal.
TEST(DateTimeTest, ComparisonOperators) {
  const std::vector<CompareCase> cases = {
      {"equal", {2024, 3, 7, 9, 5, 0}, {2024, 3, 7, 9, 5, 0}, Order::Equal},
      {"all zero", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, Order::Equal},
      {"year decides over later fields",
       {2020, 12, 31, 23, 59, 59},
       {2021, 1, 1, 0, 0, 0},
       Order::Less},
      {"last field decides", {2021, 1, 1, 0, 0, 1}, {2021, 1, 1, 0, 0, 0}, Order::Greater},
      {"month", {2021, 2, 1, 0, 0, 0}, {2021, 3, 1, 0, 0, 0}, Order::Less},
      {"day", {2021, 1, 9, 0, 0, 0}, {2021, 1, 8, 23, 59, 59}, Order::Greater},
      {"hour", {2021, 1, 1, 5, 0, 0}, {2021, 1, 1, 6, 0, 0}, Order::Less},
      {"minute", {2021, 1, 1, 0, 7, 0}, {2021, 1, 1, 0, 6, 59}, Order::Greater},
      {"signed year", {-1, 1, 1, 0, 0, 0}, {0, 1, 1, 0, 0, 0}, Order::Less},
      {"signed second", {0, 0, 0, 0, 0, -1}, {0, 0, 0, 0, 0, 0}, Order::Less},
      {"int extremes", {INT_MIN, 0, 0, 0, 0, 0}, {INT_MAX, 0, 0, 0, 0, 0}, Order::Less},
      {"month 13 after December",
       {2020, 13, 1, 0, 0, 0},
       {2020, 12, 31, 23, 59, 59},
       Order::Greater},
      {"month 13 before next year", {2020, 13, 1, 0, 0, 0}, {2021, 1, 1, 0, 0, 0}, Order::Less},
      {"second 60 is not a minute", {2020, 1, 1, 0, 0, 60}, {2020, 1, 1, 0, 1, 0}, Order::Less},
      {"nothing carried", {2020, 1, 1, 0, 0, INT_MAX}, {2020, 1, 1, 0, 1, INT_MIN}, Order::Less},
  };
  for (const CompareCase& c : cases) {
    const DateTime a = Make(c.a);
    const DateTime b = Make(c.b);
    // Exactly one flag is true per row. For Greater, a > b, a >= b and a != b must hold, and the
    // other comparisons of a with b must not.
    const bool less = c.order == Order::Less;
    const bool equal = c.order == Order::Equal;
    const bool greater = c.order == Order::Greater;
    // Adds the row's name and both values to any failure below, which would otherwise not tell
    // which round of the loop it came from.
    SCOPED_TRACE(std::string(c.name) + ": " + Show(c.a) + " against " + Show(c.b));
    EXPECT_EQ(a.equals(b), equal);
    EXPECT_EQ(a.lessThan(b), less);
    // There is no named greater-than method in use here, so the operands are swapped: b is less
    // than a exactly when a is greater.
    EXPECT_EQ(b.lessThan(a), greater);
    EXPECT_EQ(a == b, equal);
    EXPECT_EQ(a != b, !equal);
    EXPECT_EQ(a < b, less);
    EXPECT_EQ(a > b, greater);
    EXPECT_EQ(a <= b, less || equal);
    EXPECT_EQ(a >= b, greater || equal);
    // Exactly one of the three holds.
    EXPECT_EQ(int{a < b} + int{a == b} + int{a > b}, 1);
    // Seen from the other side.
    EXPECT_EQ(b == a, equal);
    EXPECT_EQ(b < a, greater);
    EXPECT_EQ(b > a, less);
  }
}

// The same object stands on both sides: the strict operators must say no, the inclusive ones yes,
// also for values that are no real date.
TEST(DateTimeTest, ComparisonWithItself) {
  const std::vector<Fields> cases = {{0, 0, 0, 0, 0, 0}, {2024, 2, 30, 25, 61, -1}};
  for (const Fields& f : cases) {
    const DateTime a = Make(f);
    SCOPED_TRACE(Show(f));
    EXPECT_FALSE(a < a);
    EXPECT_FALSE(a > a);
    EXPECT_TRUE(a <= a);
    EXPECT_TRUE(a >= a);
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a != a);
  }
}

// Equality goes by the stored fields, not by the moment they describe.
TEST(DateTimeTest, SecondSixtyDiffersFromTheNextMinute) {
  EXPECT_NE(DateTime(2020, 1, 1, 0, 0, 60), DateTime(2020, 1, 1, 0, 1, 0));
}

}  // namespace
