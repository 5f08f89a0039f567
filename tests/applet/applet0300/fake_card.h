// A card that answers from a script: each step names the command it expects (hexadecimal,
// upper case, no blanks) and the answer it gives, or a transport failure.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/errors.h"
#include "errors/result.h"
#include "hex/hex.h"
#include "smartcard/smartcard.h"

namespace varkoll::applet::applet0300::testing {

// A failure of the link that carries no status word.
inline const errors::Error ErrLinkDropped = errors::New("link dropped");

struct Step {
  std::string command;    // empty: any command
  std::string answer;     // data and status word, hexadecimal
  bool dropLink = false;  // fail with ErrLinkDropped instead
};

class FakeCard final : public smartcard::Card {
 public:
  FakeCard() = default;
  explicit FakeCard(std::vector<Step> script) : script_(std::move(script)) {}
  void Expect(std::string command, std::string answer) {
    script_.push_back({std::move(command), std::move(answer)});
  }
  void ExpectDrop(std::string command) { script_.push_back({std::move(command), "", true}); }

  smartcard::ATR ATR() override { return {}; }
  errors::Error Disconnect() override { return nullptr; }
  tl::expected<bytes::Bytes, errors::Error> Transmit(bytes::View command) override {
    VK_TRY_ASSIGN(auto resp,
                  TransmitAPDU(smartcard::CommandAPDU(bytes::Bytes(command.begin(), command.end()))));
    return resp.Bytes();
  }
  tl::expected<smartcard::ResponseAPDU, errors::Error> TransmitAPDU(
      const smartcard::CommandAPDU& command) override {
    const std::string sent = hex::EncodeUpper(command.Bytes());
    sent_.push_back(sent);
    if (next_ >= script_.size()) {
      ADD_FAILURE() << "unexpected command " << sent;
      return tl::unexpected(ErrLinkDropped);
    }
    const Step& step = script_[next_++];
    if (!step.command.empty()) {
      EXPECT_EQ(sent, step.command);
    }
    if (step.dropLink) return tl::unexpected(ErrLinkDropped);
    return smartcard::Response(hex::Decode(step.answer).value());
  }

  const std::vector<std::string>& Sent() const { return sent_; }
  bool Done() const { return next_ == script_.size(); }

 private:
  std::vector<Step> script_;
  std::vector<std::string> sent_;
  size_t next_ = 0;
};

}  // namespace varkoll::applet::applet0300::testing
