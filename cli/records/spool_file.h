// The spool's file, shared by every vantor2-cli process of the station: each record is
// appended under the file's exclusive lock, and the process that sends the spool holds the
// lock while it reads, sends and rewrites it. One implementation per platform:
// spool_file_unix.cpp (flock), spool_file_win.cpp (LockFileEx).
#pragma once

#include <string>

class SpoolFile {
public:
  SpoolFile() = default;
  ~SpoolFile();
  SpoolFile(const SpoolFile &) = delete;
  SpoolFile &operator=(const SpoolFile &) = delete;

  // Opens (creating it and its folder) the file. Returns 0, or -1 with the reason.
  int Open(const std::string &path, std::string &problem);
  // Takes the lock, waiting up to `waitMs` (-1: as long as it takes). Returns 0, 1 when
  // another process kept it that long, -1 on an error.
  int Lock(int waitMs, std::string &problem);
  void Unlock();
  // The whole file. Returns 0, or -1 with the reason.
  int ReadAll(std::string &content, std::string &problem);
  // Makes the file hold `content` and flushes it to the disk. Returns 0, or -1.
  int Replace(const std::string &content, std::string &problem);
  void Close();

private:
#ifdef _WIN32
  void *handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::string path_;
};

// The folder a spool goes in when the connection names none: the user's state folder
// ($XDG_STATE_HOME/vantor2, else ~/.local/state/vantor2; %LOCALAPPDATA%\vantor2 on Windows).
std::string SpoolFolder();

// Appends `text` to the file at `path` in one write: lines that must survive the rewrite
// cut short (the spool's .keep copy, the .rejected records). Returns 0, or -1.
int AppendToFile(const std::string &path, const std::string &text, bool flush, std::string &problem);
int ReadWholeFile(const std::string &path, std::string &content);  // 0, or -1 when missing
void RemoveFile(const std::string &path);
int RenameFile(const std::string &from, const std::string &to, std::string &problem);  // replaces `to`
