// What the code idlc wrote for the agenda module does with references it cannot resolve: a
// client that forges an object id, or names an object of another interface, gets an error reply
// after one fatal diagnostic, and the server goes on; an implementation that returns no object
// fails its call the same way. Both ends in this process, on the in-process link.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agenda/interfaces.hpp"
#include "datetime/datetime.hpp"
#include "vex/vex.hpp"
#include "vorq/backend.hpp"
#include "vorq/errors.hpp"
#include "vorq/objects.hpp"

namespace {

namespace agenda = kov::iface::agenda;
namespace dt = kov::iface::datetime;
namespace vorq = kov::proglibs::vorq;

class Entry final : public agenda::IEntry {
 public:
  std::string title() override { return "entry"; }
  dt::DateTime when() override { return dt::DateTime(2024, 3, 7, 9, 5, 0); }
  void moveTo(const dt::DateTime& /*when*/) override {}
  std::uint8_t priority() override { return 1; }
  int postpone(int days) override { return days; }
};

// add hands out a new entry, or nothing when asked for the title "none".
class Agenda final : public agenda::IAgenda {
 public:
  std::shared_ptr<agenda::IEntry> add(const std::string& title, const dt::DateTime& /*when*/,
                                      std::uint8_t /*priority*/) override {
    if (title == "none") return nullptr;
    return std::make_shared<Entry>();
  }
  int count() override { return 7; }
  dt::DateTime whenOf(std::shared_ptr<agenda::IEntry> entry) override { return entry->when(); }
  void remove(std::shared_ptr<agenda::IEntry> entry) override { entry->title(); }
  std::string describe(const dt::DateTime& /*when*/) override { return {}; }
  dt::DateTime parse(const std::string& /*text*/) override { return {}; }

  static void Offer(std::shared_ptr<Agenda> self) { RegisterServer(std::move(self)); }
  static void Withdraw() { UnregisterServer(); }
};

// What a client holds in place of a real proxy: an IEntry that claims an object id.
class ForgedEntry final : public agenda::IEntry, public vorq::IProxy {
 public:
  explicit ForgedEntry(int objectId) : objectId_(objectId) {}
  std::string title() override { return {}; }
  dt::DateTime when() override { return {}; }
  void moveTo(const dt::DateTime& /*when*/) override {}
  std::uint8_t priority() override { return 0; }
  int postpone(int /*days*/) override { return 0; }
  int GetObjectId() override { return objectId_; }
  void IncreaseReferenceCount() override {}

 private:
  int objectId_;
};

class AgendaReferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorq::SetBackend(vorq::MakeInProcessBackend());
    Agenda::Offer(std::make_shared<Agenda>());
    client_ = agenda::IAgenda::Connect();
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    client_.reset();
    Agenda::Withdraw();
    vorq::SetBackend(nullptr);
  }

  std::shared_ptr<agenda::IAgenda> client_;
};

TEST_F(AgendaReferencesTest, AReferenceThatNamesNoEntryFailsItsCallAndTheServerGoesOn) {
  const int agendaId = dynamic_cast<vorq::IProxy&>(*client_).GetObjectId();
  struct Case {
    const char* name;
    int objectId;
  };
  // An id the connection never gave out, and the id of the agenda itself (not an Entry).
  for (const Case& c : {Case{"unknown id", 4711}, Case{"another interface's object", agendaId}}) {
    SCOPED_TRACE(c.name);
    vex::Capture capture;
    EXPECT_THROW(client_->whenOf(std::make_shared<ForgedEntry>(c.objectId)), vorq::RemoteError);
    EXPECT_THROW(client_->remove(std::make_shared<ForgedEntry>(c.objectId)), vorq::RemoteError);
    const auto fatals = capture.Fatals();
    ASSERT_EQ(fatals.size(), 2u);
    for (const auto& fatal : fatals) {
      EXPECT_EQ(fatal.text, "Failed to decode Entry");
      EXPECT_EQ(fatal.code, 11505);
      EXPECT_EQ(fatal.tag, "AGENDA");
      EXPECT_EQ(fatal.function, "kov::iface::agenda::EntryMarshaller::Decode");
    }
    EXPECT_EQ(client_->count(), 7);
  }
}

TEST_F(AgendaReferencesTest, AnEntryHandedOutComesBackAsTheServersOwnObject) {
  const std::shared_ptr<agenda::IEntry> entry = client_->add("dentist", dt::DateTime(), 3);
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(dynamic_cast<vorq::IProxy*>(entry.get()), nullptr) << "the client holds a proxy";
  EXPECT_EQ(client_->whenOf(entry), dt::DateTime(2024, 3, 7, 9, 5, 0));
  EXPECT_EQ(entry->title(), "entry");
}

TEST_F(AgendaReferencesTest, AnImplementationThatReturnsNoObjectFailsItsCall) {
  EXPECT_THROW(client_->add("none", dt::DateTime(), 0), vorq::RemoteError);
  EXPECT_EQ(client_->count(), 7);
}

}  // namespace
