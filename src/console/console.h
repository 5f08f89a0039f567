// Package console: reading lines typed by the operator, with the echo off for secrets.
#pragma once

#include <cstddef>
#include <string>

namespace varkoll::console {

// Reads lines from one descriptor through one buffer, so that lines that arrive together
// (a pipe) are handed out one by one.
class LineReader {
 public:
  explicit LineReader(int fd = 0) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  struct Line {
    std::string text;      // up to and including the line end, or to the end of input
    bool tooLong = false;  // more than max bytes before the line end; text is then empty
  };
  // The next line; a read error counts as the end of input. With hidden and a terminal
  // behind the descriptor, what is typed is not echoed (line editing and signals stay on);
  // the terminal's settings are restored afterwards, also when a signal ends the process.
  Line Read(bool hidden, size_t max);

 private:
  bool Fill();
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// Overwrites the text's bytes before it goes.
void Wipe(std::string& s);

}  // namespace varkoll::console
