/*
 * When mode is "util" and op is "list", Run prints a numbered two-line entry for each card that
 * terminal::Each visits. Output goes to out_, which is stdout unless a stream was passed to the
 * constructor.
 */
#include "mods/util_list.h"

#include "codec/factory_id.h"
#include "fmt/fmt.h"
#include "smartcard/smartcard.h"
#include "terminal/terminal.h"

namespace varkoll::mods {

void UtilListModule::Init(module::Params& params) {
  mode_ = params.GetString("mode");
  op_ = params.GetString("op");
}

module::RunResult UtilListModule::Run() {
  if (mode_ != "util" || op_ != "list") return {};
  // Each entry is flushed as soon as it is written, so it reaches out_ before the next card is
  // visited.
  auto print = [this](const std::string& text) {
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
  };
  int counter = 0;
  errors::Error err = terminal::Each(
      [&](smartcard::Reader& reader, smartcard::Card&, const codec::FactoryID& id) -> errors::Error {
        // counter is raised before printing, so numbering starts at 1; "%3v" pads it to three
        // columns, as in "  1.".
        counter++;
        print(fmt::Sprintf("%3v. factory-id : %v\n", counter, id.String()) +
              fmt::Sprintf("     reader-name: %v\n", reader.Name()));
        return nullptr;
      });
  // An error from Each is printed to out_ and also returned. In both outcomes handled and exit are
  // true.
  if (err) {
    print(fmt::Sprintf("failed to list smartcards: %v\n", err.Text()));
    return {true, true, err};
  }
  return {true, true, nullptr};
}

}  // namespace varkoll::mods
