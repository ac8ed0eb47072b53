// The light markup that bodies, signatures and snippets are written and stored in: plain lines
// with a few inline markers (**bold**, *italic*, _italic_, ~~strike~~, [label](target)) and line
// prefixes (quotes, bulleted and numbered lists). This module alone understands it: it turns
// markup into editor runs, HTML and plain text, and editor runs back into markup. Pure text
// processing: no I/O, no state, no failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::rich {

// One run of text in one set of styles; the editor's unit.
struct Span {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool strike = false;
  std::optional<std::string> link;  // the target address, when the run is a link
  bool operator==(const Span&) const = default;
};

// One run as read from a Runs: views into the Runs, valid while it lives.
struct Run {
  std::string_view text;
  bool bold = false;
  bool italic = false;
  bool strike = false;
  std::optional<std::string_view> link;
  Span span() const;  // an owned copy
};

// The runs of a body, their texts in one buffer and their link targets in another: a run takes
// eight bytes besides its text, so a body of countless short runs holds a few times its size.
class Runs {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Run;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Run;
    iterator() = default;
    iterator(const Runs* runs, size_t at) : runs_(runs), at_(at) {}
    Run operator*() const { return (*runs_)[at_]; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const Runs* runs_ = nullptr;
    size_t at_ = 0;
  };

  size_t size() const { return whole_ ? 1 : entries_.size(); }
  bool empty() const { return size() == 0; }
  Run operator[](size_t i) const;
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }
  std::vector<Span> copies() const;  // every run as an owned Span

 private:
  friend Runs spans(std::string_view markup);
  struct Entry {
    uint32_t end;  // where the run's text ends in text_; it starts where the previous one ends
    uint32_t tag;  // the styles in the low three bits, above them the link's number + 1, or 0
  };
  struct Target {
    uint32_t from;  // in links_
    uint32_t size;
  };
  static constexpr uint32_t kBold = 1, kItalic = 2, kStrike = 4, kStyleBits = 3;

  // Appends run, joined to the last one when the styles and link are the same. A target at the
  // same place as one already held is held once: the runs of a label all name their link's
  // target where it lies in the markup.
  void push(const Run& run);
  uint32_t target(std::string_view link);

  std::string text_;
  std::string links_;
  bool whole_ = false;  // the body, too long for the offsets, is text_ as one plain run
  // Deques grow without moving what they hold, so the runs are never held twice while they grow.
  std::deque<Entry> entries_;
  std::deque<Target> targets_;
  // The targets of the labels being read, innermost last: a label's target lies before the
  // target of the label around it, so those before a new target are done with.
  std::vector<std::pair<const char*, uint32_t>> open_targets_;
};

// The emphasis kinds an inline marker opens and closes.
enum class Mark { Bold, Italic, Strike };

enum class BlockKind { Paragraph, Bulleted, Numbered, Quote };

// Consecutive lines of one kind, without their line prefixes.
struct Block {
  BlockKind kind = BlockKind::Paragraph;
  std::vector<std::string> lines;
  bool operator==(const Block&) const = default;
};

// The runs of one line, parsed starting in `style` (its text is ignored). Markers left open run
// to the end of the line.
std::vector<Span> inline_spans(std::string_view line, const Span& style = {});

// Appends span to runs: empty text is dropped, and a run in the same style and link as the last
// one is joined to it.
void push(std::vector<Span>& runs, Span span);

// The editor's runs of a body: every line's runs, with a plain "\n" run between lines. Line
// prefixes are not interpreted. A body past what 31 bits address is one plain run.
Runs spans(std::string_view markup);

// Markup for the editor's runs, so that spans(markdown(runs)) gives the runs back.
std::string markdown(const std::vector<Span>& runs);

// Literal text made safe to put into markup: a backslash before every * [ \ ] _ ~.
std::string escape(std::string_view text);

// & < > and the double quote as character references; nothing else changes.
std::string html_escape(std::string_view text);

// The lines of a body grouped into blocks by their prefixes.
std::vector<Block> split_blocks(std::string_view markup);

// The HTML of one line's inline content, with web addresses in plain runs linked.
std::string inline_html(std::string_view line);

// The HTML of a whole body: one div per paragraph line, lists and nested blockquotes.
std::string blocks(std::string_view markup);

// blocks() inside the outgoing mail's font wrapper.
std::string to_html(std::string_view markup);

// The plain-text form: inline markers and escapes gone, line prefixes kept, links written as
// "label (target)" unless the target says nothing more than the label.
std::string to_text(std::string_view markup);

}  // namespace vorel::rich
