// The five C functions that modules call. None of them lets an exception out: they are called
// from C and from code that must go on whatever tracing does, so a record that cannot be made
// (memory exhausted) is dropped.
#include <chrono>
#include <utility>

#include "tracer.hpp"
#include "vex/vex.h"
#include "vex/vex.hpp"

namespace {

const char* OrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

void Log(vex::Record::Kind kind, const char* file, int line, const char* function, const char* tag,
         int code, const char* text) noexcept {
  try {
    vex::Record record;
    record.kind = kind;
    record.time = std::chrono::system_clock::now();
    record.tag = OrEmpty(tag);
    record.function = OrEmpty(function);
    record.file = OrEmpty(file);
    record.line = line;
    record.code = kind == vex::Record::Kind::Fatal || kind == vex::Record::Kind::Warning ? code : 0;
    record.text = OrEmpty(text);
    vex::detail::Tracer::Instance().Emit(std::move(record));
  } catch (...) {
  }
}

}  // namespace

void vex::LogDiagnostic(Record::Kind kind, const char* file, int line, const char* function,
                        const char* tag, int code, const char* text) noexcept {
  Log(kind == Record::Kind::Trace ? Record::Kind::Info : kind, file, line, function, tag, code,
      text);
}

extern "C" {

int trace_enabled(int level) {
  try {
    return level >= 1 && level <= vex::detail::Tracer::Instance().Level() ? 1 : 0;
  } catch (...) {
    return 0;  // the first use could not set up vex (memory exhausted): nothing is wanted
  }
}

vex_message vex_trc_msg(const char* text) {
  vex_message message{};
  message.kind = 0;
  message.text = OrEmpty(text);
  return message;
}

int vex_trc_log(const char* file, int line, const char* function, const char* tag,
                vex_message message) {
  // The caller asked trace_enabled before making the message; the level is not asked again, so
  // a record whose level was switched off meanwhile still appears, rather than half of a pair.
  Log(vex::Record::Kind::Trace, file, line, function, tag, 0, message.text);
  return 0;
}

vex_message vex_sds_fatal(int severity, int code, const char* text) {
  vex_message message{};
  message.kind = 1;
  message.severity = severity;
  message.code = code;
  message.text = OrEmpty(text);
  return message;
}

int vex_sds_log(const char* file, int line, const char* function, const char* tag,
                vex_message message) {
  Log(vex::Record::Kind::Fatal, file, line, function, tag, message.code, message.text);
  return 0;
}

}  // extern "C"
