// Interface texts reach Qt only through the wrappers of ui/i18n/qt_text.h:
// a literal text handed straight to one of the wrapped Qt setters, adders or
// constructors would stay English in the Arabic build. Allowed: lines that
// deal with message boxes (never translated) and lines marked
// "// untranslated: <why>". Tool tips, icon forms and addItems never match.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace morvane::ui {
namespace {

// One literal handed straight to Qt. The line counts from 1 and the text is the original source
// line, trailing comment included, so that a failure can quote it.
struct Finding {
  std::string file;
  int line = 0;
  std::string text;
};

// The source with comments and the contents of string and character
// literals blanked (quotes and line breaks kept), so only code matches.
std::string code_only(const std::string& src) {
  // Characters are overwritten in this copy and never removed, so an offset or a line count taken
  // in the result also holds for the original source.
  std::string out = src;
  std::size_t i = 0, n = src.size();
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < n; ++k)
      if (out[k] != '\n') out[k] = ' ';
  };
  while (i < n) {
    char c = src[i];
    // Each branch moves i past the whole comment or literal it recognises. That is why two slashes
    // inside a string are not taken for a comment, and a quote inside a comment does not open a
    // string.
    if (c == '/' && i + 1 < n && src[i + 1] == '/') {
      std::size_t end = src.find('\n', i);
      if (end == std::string::npos) end = n;
      blank(i, end);
      i = end;
    } else if (c == '/' && i + 1 < n && src[i + 1] == '*') {
      std::size_t end = src.find("*/", i + 2);
      // A block comment without an end blanks the rest of the source.
      end = end == std::string::npos ? n : end + 2;
      blank(i, end);
      i = end;
    } else if (c == '"' && i > 0 && src[i - 1] == 'R') {
      // The closing mark of a raw string depends on its delimiter: for R"x(Risk)x" the text
      // between quote and parenthesis is x, so the search is for )x" and a plain quote inside the
      // text does not end it.
      std::size_t open = src.find('(', i);
      std::string close = ")" + src.substr(i + 1, open - i - 1) + "\"";
      std::size_t end = src.find(close, open);
      end = end == std::string::npos ? n : end + close.size();
      blank(i + 1, end - 1);
      i = end;
    } else if (c == '"' || (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(src[i - 1]))))) {
      // An apostrophe after a hex digit does not get here, so the separator in 1'000 opens no
      // character literal. The loop steps over a backslash together with the character after it,
      // and a line break also ends the literal.
      std::size_t k = i + 1;
      while (k < n && src[k] != c && src[k] != '\n') k += src[k] == '\\' ? 2 : 1;
      blank(i + 1, k);
      i = k + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// A text literal, bare or in the usual wrappings.
const std::string LIT =
    R"((?:(?:QObject::)?tr\s*\(\s*|QString\s*\(\s*|QStringLiteral\s*\(\s*|QString::from(?:Utf8|Latin1)\s*\(\s*|QLatin1String(?:View)?\s*\(\s*)?(?:u8|u|U|L)?R?")";

const std::vector<std::regex>& patterns() {
  // Built on the first call and kept, since compiling the expressions again for every scanned file
  // would be wasted work. Each one ends with LIT and so stops right after the opening quote of the
  // literal.
  static const std::vector<std::regex> p = {
      std::regex(R"(\b(setText|setTitle|setWindowTitle|setPlaceholderText|setSuffix|setPrefix)\s*\(\s*)" + LIT),
      std::regex(R"(\b(setTabText|setItemText)\s*\([^,;()]*,\s*)" + LIT),
      std::regex(R"(\b(addItem|addRow|addMenu|addAction)\s*\(\s*)" + LIT),
      std::regex(R"(\baddTab\s*\([^;]*?,\s*)" + LIT),
      std::regex(R"(\b(QLabel|QGroupBox|QPushButton|QCheckBox|QRadioButton|QAction)\s*(?:>\s*)?(?:\w+\s*)?[({]\s*)" +
                 LIT),
  };
  return p;
}

// Needs the line as written in the source: in the output of code_only the marker comment is
// already blanked.
bool allowed(const std::string& line) {
  return line.find("QMessageBox") != std::string::npos ||
         std::regex_search(line, std::regex(R"(//\s*untranslated:)"));
}

// Matches against the blanked code but quotes and exempts by the original lines. Findings come
// grouped by pattern, and within a pattern in source order.
std::vector<Finding> scan(const std::string& file, const std::string& src) {
  std::vector<Finding> found;
  std::string code = code_only(src);
  std::vector<std::string> lines;
  std::istringstream in(src);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  for (const auto& re : patterns()) {
    for (auto it = std::sregex_iterator(code.begin(), code.end(), re); it != std::sregex_iterator(); ++it) {
      std::size_t end = static_cast<std::size_t>(it->position() + it->length());
      // The match ends just past the opening quote. Blanking turns "x" into a quote, a space and a
      // quote, so a second quote right here means the literal had no contents.
      if (end < code.size() && code[end] == '"') continue;  // an empty text
      // Counts the line breaks before the start of the match. For a call split over two lines this
      // is the line of the setter or constructor, so an exemption has to stand there and not
      // beside the literal.
      int line = static_cast<int>(std::count(code.begin(), code.begin() + it->position(), '\n'));
      const std::string& text = line < static_cast<int>(lines.size()) ? lines[line] : std::string();
      if (!allowed(text)) found.push_back({file, line + 1, text});
    }
  }
  return found;
}

TEST(TextLint, CatchesEveryRawLiteralFormAndLetsTheAllowedOnesPass) {
  struct Case {
    const char* code;
    bool flagged;
  };
  // The samples are themselves string literals, so code_only blanks them should this test source
  // ever be scanned. Those containing a parenthesis followed by a quote need a delimiter such as ~
  // to stay in one piece.
  const Case cases[] = {
      {R"(label->setText("Connected");)", true},
      {R"(box.setTitle(tr("Open Positions"));)", true},
      {R"(setWindowTitle(QStringLiteral("Settings"));)", true},
      {R"(edit->setPlaceholderText(u"Search");)", true},
      {R"(spin->setSuffix(" s");)", true},
      {R"(tabs->setTabText(2, "Orders");)", true},
      {R"(combo->setItemText(index, QString("Dark"));)", true},
      {R"(combo->addItem("Dark", "dark");)", true},
      {R"(form->addRow("Port:", port_edit);)", true},
      {R"(menuBar()->addMenu(tr("&File"));)", true},
      {R"(menu->addAction("Export", this, &W::export_log);)", true},
      {R"(tabs->addTab(page, "Trading");)", true},
      {R"(tabs->addTab(page, icon, QObject::tr("Trading"));)", true},
      {R"(auto* l = new QLabel("Status", this);)", true},
      {"auto* l = new QLabel(\n    \"Status\", this);", true},
      {R"(QPushButton close("Close");)", true},
      {R"(auto b = std::make_unique<QCheckBox>("Sound");)", true},
      {R"(new QRadioButton{"Paper"};)", true},
      {R"(auto* a = new QAction(QString::fromUtf8("Quit"), this);)", true},
      {R"~(new QGroupBox(R"x(Risk)x", this);)~", true},
      // Not flagged.
      {R"(set_text(label, "Connected");)", false},
      {R"(make_label("Status", this);)", false},
      {R"(label->setText(status);)", false},
      {R"(label->setText("");)", false},
      {R"(label->setToolTip("Connected to the broker");)", false},
      {R"(combo->addItems({"INFO", "DEBUG"});)", false},
      {R"(new QPushButton(icon, "Close", this);)", false},
      {R"(menu->addAction(icon, "Export");)", false},
      {R"(box.setText("Really?");  // QMessageBox keeps its English text)", false},
      {R"(QMessageBox::warning(this, "Error", "Failed"); box->setText("x"); // in a QMessageBox line)", false},
      {R"(page->setTitle("Welcome");  // untranslated: wizard page titles are not wrapped)", false},
      {R"(// label->setText("Connected");)", false},
      {R"(/* new QLabel("Status") */)", false},
      {R"(log("label->setText(\"x\") failed");)", false},
      {R"~(auto css = R"(QLabel("x"))";)~", false},
      {R"(int n = 1'000; label->setText(text);)", false},
  };
  // Only whether something was found counts here, not how many patterns matched.
  for (const auto& c : cases)
    EXPECT_EQ(!scan("sample.cpp", c.code).empty(), c.flagged) << c.code;

  // A planted literal among clean lines is reported with its line.
  auto found = scan("planted.cpp", "set_text(a, \"x\");\n// setText(\"y\")\nbutton->setText(\"Close All\");\n");
  // The set_text wrapper on the first line matches no pattern and the comment on the second is
  // blanked, which leaves the button on the third.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].line, 3);
}

TEST(TextLint, NoSourceFileHandsALiteralTextStraightToQt) {
  namespace fs = std::filesystem;
  std::vector<Finding> found;
  // Counted because a directory without sources would otherwise yield no findings and pass.
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(MORVANE_SOURCE_DIR)) {
    auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    auto f = scan(entry.path().string(), ss.str());
    found.insert(found.end(), f.begin(), f.end());
    ++files;
  }
  EXPECT_GT(files, 0);
  // Reports every finding in one run instead of stopping at the first.
  for (const auto& f : found) ADD_FAILURE() << f.file << ":" << f.line << ": " << f.text;
}

}  // namespace
}  // namespace morvane::ui
