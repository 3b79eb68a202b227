// Runs a look at something in a child process and hands back the text it wrote, for tests
// that need another user's view: root passes every permission, so a test run as root drops
// to another user in the child, where a refusal can be seen; the parent stays as it was.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// `prepare` runs first in the child (changing user or permissions there) and says whether it
// could; `look` then gives the text. Empty when the child could not be started, could not
// prepare or did not end normally.
inline std::optional<std::string> TextFromChild(const std::function<bool()> &prepare,
                                                const std::function<std::string()> &look) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  if (child == 0) {
    close(out[0]);
    if (!prepare()) _exit(3);
    const std::string text = look();
    _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 5);
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// Gives up root for the user "nobody" (uid and gid 65534); true when done.
inline bool BecomeNobody() { return setgid(65534) == 0 && setuid(65534) == 0; }

}  // namespace testsupport
