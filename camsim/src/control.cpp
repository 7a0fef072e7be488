// The control language: one line of text that changes the running camera, so that the
// daemon can take faults and events from another process.
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "camsim/camsim.h"

namespace camsim {

namespace {

// Base 0: "0x10" is 16, "010" is 8, others are decimal. A sign is refused because strtoull would
// turn "-1" into a huge value. Trailing characters and ERANGE overflow are refused too.
bool parse_u64(const std::string& text, uint64_t* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

// The same syntax as parse_u64, and values above 0xFFFFFFFF are refused rather than truncated.
bool parse_u32(const std::string& text, uint32_t* out) {
  uint64_t v = 0;
  if (!parse_u64(text, &v) || v > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Two digits per byte in either case, so "0aFF" gives {0x0a, 0xff}. An odd length or a non-hex
// digit is refused.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

// "8,8,4" -> {8, 8, 4}
bool parse_list(const std::string& text, std::vector<uint32_t>* out) {
  // Each comma-separated item must parse as a u32, so an empty item as in "8,,4" fails. No items
  // at all is refused.
  out->clear();
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    uint32_t v = 0;
    if (!parse_u32(item, &v)) return false;
    out->push_back(v);
  }
  return !out->empty();
}

// Words are rejoined with single spaces, so runs of whitespace in the command line shrink to one
// space.
std::string join(const std::vector<std::string>& words, size_t from) {
  std::string s;
  for (size_t i = from; i < words.size(); ++i) s += (i > from ? " " : "") + words[i];
  return s;
}

// One "key value" pair per line, with the firmware in hex. The protocol error count comes first,
// then one line per recorded error.
std::string status_text(const Status& s) {
  std::ostringstream o;
  o << "unplugged " << s.unplugged << "\nconnected " << s.connected << "\nshutdown_received "
    << s.shutdown_received << "\nwake_ups " << s.wake_ups << "\nui_locked " << s.ui_locked
    << "\nui_busy_left " << s.ui_busy_left << "\ncard_present " << s.card_present << "\ncard_full "
    << s.card_full << "\nbattery " << s.battery_status << "\nmodel " << s.model_name << "\nowner "
    << s.owner_name << "\nfirmware 0x" << std::hex << s.firmware_version << std::dec
    << "\nopen_handles " << s.open_handles << "\nbulk_in_bytes " << s.bulk_in_bytes
    << "\nbulk_out_bytes " << s.bulk_out_bytes << "\nprotocol_errors " << s.protocol_errors.size()
    << "\n";
  for (const std::string& e : s.protocol_errors) o << "protocol_error " << e << "\n";
  return o.str();
}

}  // namespace

// The line is split into whitespace words. Success returns true with "ok" (or the status text) in
// `reply`; refusal returns false with the reason. A null reply goes to a local string.
bool Camera::apply_control(const std::string& line, std::string* reply) {
  std::string ignored;
  if (reply == nullptr) reply = &ignored;
  std::vector<std::string> w;
  {
    std::istringstream in(line);
    std::string word;
    while (in >> word) w.push_back(word);
  }
  auto refuse = [&](const std::string& why) {
    *reply = why;
    return false;
  };
  if (w.empty()) return refuse("empty command");
  const std::string& cmd = w[0];
  // b defaults to 1, the count used when a command's optional count is omitted.
  uint32_t a = 0, b = 1;
  uint64_t big = 0;
  *reply = "ok";

  // Words starting "split=" set the pieces and any other word sets the payload. Both parsers clear
  // their output, so a later word of the same kind replaces an earlier one.
  if (cmd == "event") {
    if (w.size() < 2 || !parse_u32(w[1], &a)) return refuse("usage: event CODE [HEX] [split=N,..]");
    std::vector<uint8_t> payload;
    std::vector<uint32_t> pieces;
    for (size_t i = 2; i < w.size(); ++i) {
      if (w[i].rfind("split=", 0) == 0) {
        if (!parse_list(w[i].substr(6), &pieces)) return refuse("bad split list");
      } else if (!parse_hex_bytes(w[i], &payload)) {
        return refuse("bad hex payload");
      }
    }
    if (!inject_event(a, payload, pieces)) {
      return refuse("event longer than 64 bytes, empty piece, or too many events queued");
    }
    return true;
  }
  // Here a is the message id and b the event code.
  if (cmd == "event-on-request") {
    std::vector<uint8_t> payload;
    if (w.size() < 3 || w.size() > 4 || !parse_u32(w[1], &a) || !parse_u32(w[2], &b) ||
        (w.size() == 4 && !parse_hex_bytes(w[3], &payload))) {
      return refuse("usage: event-on-request MESSAGEID CODE [HEX]");
    }
    if (!inject_event_on_request(a, b, payload)) {
      return refuse("event longer than 64 bytes, or too many events waiting");
    }
    return true;
  }
  if (cmd == "status" && w.size() == 1) {
    *reply = status_text(status());
    return true;
  }
  if (cmd == "unplug" && w.size() == 1) {
    unplug();
    return true;
  }
  if (cmd == "replug" && w.size() == 1) {
    replug();
    return true;
  }
  if (cmd == "card" && w.size() == 2) {
    if (w[1] == "present")
      set_card_present(true);
    else if (w[1] == "absent")
      set_card_present(false);
    else if (w[1] == "full")
      set_card_full(true);
    else if (w[1] == "notfull")
      set_card_full(false);
    else
      return refuse("usage: card present|absent|full|notfull");
    return true;
  }
  // The name may span several words; the length limit applies to the joined text.
  if ((cmd == "model" || cmd == "owner") && w.size() >= 2) {
    std::string name = join(w, 1);
    if (name.size() > 31) return refuse("name longer than 31 characters");
    if (cmd == "model")
      set_model_name(name);
    else
      set_owner_name(name);
    return true;
  }
  // Up to 256 values, each 0 to 255.
  if (cmd == "wakeup" && w.size() == 2) {
    std::vector<uint32_t> list;
    if (!parse_list(w[1], &list)) return refuse("usage: wakeup B,B,...");
    if (list.size() > 256) return refuse("at most 256 wake-up answers");
    std::vector<uint8_t> answers;
    for (uint32_t v : list) {
      if (v > 0xFF) return refuse("wake-up answers are bytes");
      answers.push_back(static_cast<uint8_t>(v));
    }
    set_wake_up_answers(answers);
    return true;
  }
  // Commands with one number and an optional count.
  if (w.size() < 2 || w.size() > 3 || !parse_u64(w[1], &big) ||
      (w.size() == 3 && !parse_u32(w[2], &b))) {
    return refuse("unknown command or bad arguments: " + line);
  }
  // The check is done on the 64-bit value; `a` holds its low 32 bits and is only used once fits32
  // is known.
  const bool fits32 = big <= 0xFFFFFFFFu;
  a = static_cast<uint32_t>(big);
  // Only refuse-announce and delay/short/category accept the third word, a count.
  const bool one = w.size() == 2;
  // The two unplug-after commands take the full 64-bit byte count, so they come before the range
  // check.
  if (cmd == "unplug-after-in" && one) {
    unplug_after_bulk_in(big);
  } else if (cmd == "unplug-after-out" && one) {
    unplug_after_bulk_out(big);
  } else if (!fits32) {
    return refuse("number out of range");
  } else if (cmd == "busy" && one) {
    set_ui_lock_busy(a);
  } else if (cmd == "battery" && one) {
    set_battery_status(a);
  } else if (cmd == "firmware" && one) {
    set_firmware_version(a);
  } else if (cmd == "negotiation-result" && one) {
    set_negotiation_result(a);
  } else if (cmd == "unplug-on-request" && one) {
    unplug_on_request(a);
  } else if (cmd == "refuse-announce") {
    set_announce_refusal(a, b);
  } else if (cmd == "delay" || cmd == "short" || cmd == "category") {
    // For "delay 500 3" this gives count 3 and delay_ms 500; "short 4" sets cut_bytes 4 with count
    // 1.
    AnswerFault f;
    f.count = b;
    if (cmd == "delay") f.delay_ms = a;
    if (cmd == "short") f.cut_bytes = a;
    if (cmd == "category") {
      // The category is written into the answer's 16-bit category field, so wider values are
      // refused.
      if (a > 0xFFFF) return refuse("categories are 16-bit");
      f.category = static_cast<int32_t>(a);
    }
    fault_next_answers(f);
  } else {
    return refuse("unknown command or bad arguments: " + line);
  }
  return true;
}

}  // namespace camsim
