#include "relay/stream_setup.hpp"

#include <fmt/format.h>

#include "relay/nats_handles.hpp"

namespace zov::relay {

std::expected<StreamOutcome, std::string> ensure_stream(jsCtx* js, const StreamSettings& settings) {
  jsStreamInfo* found = nullptr;
  jsErrCode js_error = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&found, js, settings.name.c_str(), nullptr, &js_error);
  StreamInfoPtr existing(found);
  if (s == NATS_OK) return StreamOutcome::Existing;
  if (s != NATS_NOT_FOUND)
    return std::unexpected(nats_failure(fmt::format("looking up stream {}", settings.name), s, js_error));

  const std::string subject = settings.subject_prefix + ".>";
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = settings.name.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Retention = js_LimitsPolicy;
  config.Discard = js_DiscardOld;
  config.Storage = settings.memory_storage ? js_MemoryStorage : js_FileStorage;
  config.MaxAge = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.max_age).count();
  config.MaxBytes = settings.max_bytes;
  config.Replicas = settings.replicas;
  config.Duplicates = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.duplicate_window).count();
  jsStreamInfo* created = nullptr;
  s = js_AddStream(&created, js, &config, nullptr, &js_error);
  StreamInfoPtr owned(created);
  if (s == NATS_OK) return StreamOutcome::Created;
  // Another relay may have created it meanwhile.
  if (js_error == JSStreamNameExistErr) return StreamOutcome::Existing;
  return std::unexpected(nats_failure(fmt::format("creating stream {}", settings.name), s, js_error));
}

}  // namespace zov::relay
