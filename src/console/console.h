// Package console: reading lines typed by the operator, with the echo off for secrets.
#pragma once

#include <signal.h>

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
  // The next line; a read error counts as the end of input.
  Line Read(size_t max);

 private:
  bool Fill();
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// While it lives, a terminal behind fd does not echo what is typed (line editing and
// signals stay on); its settings are put back afterwards, also when SIGINT, SIGTERM, SIGHUP
// or SIGQUIT ends the process meanwhile. Nothing happens when fd is no terminal. One at a
// time.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_ = -1;
  bool on_ = false;
  struct sigaction* old_ = nullptr;
};

// Overwrites the text's bytes before it goes.
void Wipe(std::string& s);

}  // namespace varkoll::console
