#include "sandbox_core/backend.hpp"

namespace kelvo::sandbox {

Task<Result<ExecStream>> SandboxHandle::exec_stream(ExecRequest request) {
  Result<ExecResult> done = co_await exec(std::move(request));
  if (!done) co_return done.error();
  auto out = runtime::mpsc::channel<std::string>(16);
  auto err = runtime::mpsc::channel<std::string>(16);
  auto result = runtime::oneshot::channel<ExecResult>();
  // The queues are new and have room: these sends never wait. The senders go when this
  // frame ends, so each queue ends after its one chunk.
  if (!done->stdout_text.empty()) (void)out.first.try_send(done->stdout_text);
  if (!done->stderr_text.empty()) (void)err.first.try_send(done->stderr_text);
  (void)result.first.send(std::move(*done));
  ExecStream stream{std::move(out.second), std::move(err.second), std::move(result.second)};
  co_return stream;
}

}  // namespace kelvo::sandbox
