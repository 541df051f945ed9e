#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agenda/interfaces.hpp"
#include "datetime/datetime.hpp"

namespace examples {

// One entry of the agenda: a server object that clients hold through references.
class AgendaEntry final : public ::kov::iface::agenda::IEntry {
 public:
  AgendaEntry(std::string title, const ::kov::iface::datetime::DateTime& when,
              std::uint8_t priority);
  ~AgendaEntry() override;
  AgendaEntry(const AgendaEntry&) = delete;
  AgendaEntry& operator=(const AgendaEntry&) = delete;

  std::string title() override;
  ::kov::iface::datetime::DateTime when() override;
  void moveTo(const ::kov::iface::datetime::DateTime& when) override;
  std::uint8_t priority() override;
  int postpone(int days) override;

  // Entries not yet destroyed, in this process: what the references of clients keep alive.
  static long Alive();

 private:
  const std::string title_;
  const std::uint8_t priority_;
  std::mutex mutex_;  // guards when_: calls of several clients run at once
  ::kov::iface::datetime::DateTime when_;
};

// The service object of the agenda-server program (and of agenda-client --in-process).
class AgendaService final : public ::kov::iface::agenda::IAgenda {
 public:
  std::shared_ptr<::kov::iface::agenda::IEntry> add(const std::string& title,
                                                    const ::kov::iface::datetime::DateTime& when,
                                                    std::uint8_t priority) override;
  int count() override;
  ::kov::iface::datetime::DateTime whenOf(
      std::shared_ptr<::kov::iface::agenda::IEntry> entry) override;
  void remove(std::shared_ptr<::kov::iface::agenda::IEntry> entry) override;
  std::string describe(const ::kov::iface::datetime::DateTime& when) override;
  ::kov::iface::datetime::DateTime parse(const std::string& text) override;

  static void Offer(std::shared_ptr<AgendaService> instance) {
    RegisterServer(std::move(instance));
  }
  static void Withdraw() { UnregisterServer(); }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<::kov::iface::agenda::IEntry>> entries_;
};

// "YYYY-MM-DD hh:mm:ss", the text form describe writes and parse reads.
std::string DescribeDate(const ::kov::iface::datetime::DateTime& when);

}  // namespace examples
