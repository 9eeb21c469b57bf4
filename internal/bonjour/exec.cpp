#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/host.h"
#include "internal/base/lineproc.h"
#include "internal/bonjour/bonjour.h"
#include "internal/bonjour/detail.h"

namespace skeldrin::bonjour {

using base::Error;
using base::Errorf;
using base::Fail;
using namespace std::chrono_literals;

namespace {

constexpr size_t linesQueue = 16;

// What the lines say about a fault in the tool's output.
std::optional<std::string> outputFault(const base::LineFault& f) {
  switch (f.kind) {
    case base::LineFault::Kind::TooLong:
      return "read dns-sd output: token too long";
    case base::LineFault::Kind::ReadError:
      return (f.draining ? "drain" : "read") + std::string(" dns-sd output: ") + f.cause;
    case base::LineFault::Kind::Abandoned:
      break;
  }
  return std::nullopt;
}

// One running registration tool, watched by one thread that turns its output into lines, ends
// its group when the context ends and collects it.
class execProcess final : public Process {
 public:
  execProcess(const base::Context& ctx, base::Child child, std::unique_ptr<base::LineProcess> watch,
              base::Duration killAfter)
      : killAfter_(killAfter), lines_(linesQueue), watch_(std::move(watch)) {
    watch_->Start(std::move(child),
                  {.maxLine = detail::maxLine,
                   // A process that left the group may still hold the output; stop reading in
                   // the end.
                   .outputWait = killAfter,
                   .onLine = [this](std::string line) { return lines_.Push(std::move(line)); },
                   .faultLine = outputFault,
                   // The lines end only after the tool has.
                   .onExit = [this](const base::LineProcessEnd&) { lines_.Close(); }});
    onCancel_.emplace(ctx.Token(),
                      std::function<void()>([this] { watch_->Terminate(killAfter_); }));
  }

  ~execProcess() override {
    onCancel_.reset();
    // Nobody reads any more: stop the tool and let a line blocked on a full queue go.
    watch_->Terminate(killAfter_);
    lines_.Close();
    watch_.reset();
  }

  fleet::LineStream& Lines() override { return lines_; }

  Error Wait() override {
    const base::LineProcessEnd& end = watch_->Wait();
    if (end.waitErr) return end.waitErr;
    if (!end.status.Success()) return Error(end.status.Text());
    return {};
  }

 private:
  const base::Duration killAfter_;
  fleet::LineStream lines_;
  std::unique_ptr<base::LineProcess> watch_;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
};

base::Result<std::unique_ptr<Process>> start(const base::Context& ctx, const std::string& path,
                                             const std::vector<std::string>& args,
                                             base::Duration killAfter) {
  auto fail = [&](const Error& cause) { return Fail(Errorf("start {}: {}", path, cause)); };
  if (ctx.Done()) return fail(ctx.Err());

  auto watch = base::LineProcess::New();
  if (!watch) return fail(watch.error());
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = base::Spawn({.path = path,
                            .argv = std::move(argv),
                            .newProcessGroup = true,
                            .out = base::Stdio::Pipe(),
                            .err = base::Stdio::SameAsOutput()});
  // The cause names the program.
  if (!child) return Fail(Errorf("start the DNS-SD helper: {}", child.error()));
  return std::unique_ptr<Process>(
      std::make_unique<execProcess>(ctx, std::move(*child), std::move(*watch), killAfter));
}

}  // namespace

namespace detail {

Runner execRunner(std::string path, base::Duration killAfter) {
  return [path = std::move(path), killAfter](const base::Context& ctx,
                                             const std::vector<std::string>& args) {
    return start(ctx, path, args, killAfter);
  };
}

}  // namespace detail

Runner ExecRunner(std::string path) {
  return detail::execRunner(std::move(path), 3s);
}

std::string ToolPath() {
  if (const char* env = std::getenv("SKELDRIN_DNSSD"); env != nullptr && *env != '\0') return env;
  auto exe = base::host::Executable();
  if (!exe || exe->empty()) return "/usr/bin/skeldrin-dnssd";
  return (std::filesystem::path(*exe).parent_path() / "skeldrin-dnssd").string();
}

}  // namespace skeldrin::bonjour
