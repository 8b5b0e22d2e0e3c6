/*
 * Tests the form window against real child processes: each test builds a window from a CLI11
 * definition and points it at the child test program, which by default is the FORM_TEST_CHILD
 * path. Environment variables set before a run choose how that child behaves. The test then works
 * the widgets, which it finds by object names such as "field:", "list:", "new-value:", "reset:",
 * "run", "status" and "output". It runs the child to its end and compares the output area, status
 * label and progress bars with what the child printed. The fixture unsets every test variable
 * before and after each test, so that one test's child mode cannot reach the next test's child.
 */
#include "form/form_window.h"

#include <signal.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "arguments/upload_command.h"
#include "form/child_run.h"
#include "form/command_line.h"

// Readable failures for Qt's texts.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
// These overloads sit in the namespace of the Qt types so that googletest finds them by
// argument-dependent lookup when it prints a failed comparison of QString or QStringList values.
inline void PrintTo(const QStringList& texts, std::ostream* out) {
  *out << '{' << texts.join("\", \"").toStdString() << '}';
}
QT_END_NAMESPACE

namespace sheafline::form {
namespace {

// Bound in milliseconds on every wait for a child, a widget or a modal dialog, so that a hung
// child fails the test instead of stalling the whole run.
constexpr int kWaitMs = 30000;

// Every variable a test may set, the child-run marker included, so that the child reports only
// what the window itself puts into its environment.
const char* const kTestVariables[] = {"QUILLBAY_TOKEN",         "FORM_TEST_SECRET",
                                      "FORM_TEST_CHILD_MODE",   "FORM_TEST_CHILD_EXIT",
                                      "FORM_TEST_CHILD_RELEASE", "FORM_TEST_CHILD_LINES",
                                      kChildRunVariable};

// A definition that knows nothing of Sheafline, with every kind of row.
std::unique_ptr<CLI::App> greeter_command() {
  auto app = std::make_unique<CLI::App>("Greets someone", "greeter");
  // The default "world" becomes the field's placeholder text, as
  // GenericDefinitionBuildsItsOwnRowsAndCommand expects, and the field itself starts empty.
  form::set_defaults(*app->add_option("-n,--name", "Who to greet"), {"world"});
  app->add_option("--count", "How many times")
      ->check(CLI::Validator(
          [](const std::string& value) {
            // An empty string accepts the value and any other string is the refusal. "2" passes,
            // "two" is refused, and the window shows that as "Not run: --count: count must be a
            // number". An empty value has no character outside the digits, so it passes.
            return value.find_first_not_of("0123456789") == std::string::npos
                       ? std::string()
                       : std::string("count must be a number");
          },
          "", "count"));
  // The value reaches the child as the variable FORM_TEST_SECRET, not as an argument: the expected
  // output has no --secret argument, and the field is shown in password mode.
  app->add_option("--secret", "Told to nobody")->check(pass_in_environment("FORM_TEST_SECRET"));
  // TakeAll with one value per occurrence makes this a list row with "New value" and reset
  // buttons. It has no defaults, so its reset button reads "Reset".
  app->add_option("--tag", "Tags to add")
      ->type_name("TAG")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  const std::string loud_help = "Shout it";
  app->add_flag("--loud", loud_help);
  // A positional row; the window passes its value after "--", so a value such as "-out.txt"
  // reaches the child as a value.
  app->add_option("file", "Where to write");
  return app;
}

class FormWindowTest : public ::testing::Test {
 protected:
  // Clearing here as well as in the destructor keeps variables left by an earlier process or test
  // out of this test's child.
  FormWindowTest() { clear_variables(); }
  ~FormWindowTest() override { clear_variables(); }

  static void clear_variables() {
    for (const char* name : kTestVariables) qunsetenv(name);
  }

  // The definition is kept in the fixture for as long as the window lives, because the window is
  // built from a reference to it.
  void make_window(std::unique_ptr<CLI::App> definition, const QString& program = FORM_TEST_CHILD) {
    definition_ = std::move(definition);
    window_ = std::make_unique<FormWindow>(*definition_, program);
    window_->show();
  }

  template <typename T>
  T* widget(const QString& name) const {
    // Looks through all descendants by object name. A missing widget is recorded as a non-fatal
    // failure that names it, and the lookup returns nullptr.
    T* found = window_->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }

  QLineEdit* field(const char* id) const { return widget<QLineEdit>(QString("field:") + id); }
  QListWidget* list(const char* id) const { return widget<QListWidget>(QString("list:") + id); }
  QPushButton* button(const QString& name) const { return widget<QPushButton>(name); }
  QPushButton* run_button() const { return button("run"); }
  QString status() const { return widget<QLabel>("status")->text(); }
  QString output() const { return widget<QPlainTextEdit>("output")->toPlainText(); }
  // Counts QProcess objects owned by the window. 0 shows that a refused run started nothing, and 1
  // shows that a second Run made no new process.
  int child_count() const { return static_cast<int>(window_->findChildren<QProcess*>().size()); }

  static void click(QWidget* target) { QTest::mouseClick(target, Qt::LeftButton); }

  // Runs to the end of the child; false when no run started or it did not end.
  bool run_to_end() {
    // The spy exists before run() starts, so a finish signalled at once, such as for a program
    // that cannot start, is already counted before wait() is called.
    QSignalSpy finished(window_.get(), &FormWindow::run_finished);
    if (!window_->run()) return false;
    return finished.count() > 0 || finished.wait(kWaitMs);
  }

  std::vector<QString> items(QListWidget* values) const {
    std::vector<QString> texts;
    texts.reserve(values->count());
    for (int i = 0; i < values->count(); ++i) texts.push_back(values->item(i)->text());
    return texts;
  }

  // Declared before window_, so members are destroyed in reverse order and the window goes before
  // the definition it was built from.
  std::unique_ptr<CLI::App> definition_;
  std::unique_ptr<FormWindow> window_;
};

TEST_F(FormWindowTest, RowsFollowTheDefinition) {
  make_window(build_upload_command());
  EXPECT_EQ(window_->windowTitle(), "sheafline");
  EXPECT_EQ(widget<QLabel>("about")->text(),
            "Sheafline enables you to upload data from a directory into pinecone");

  struct Case {
    const char* id;
    const char* label;
    const char* help;
    const char* placeholder;  // nullptr: a list, with this reset label
    const char* reset;
  };
  // Rows in definition order. A list row has no placeholder, and its reset label depends on
  // whether the option has defaults.
  const Case cases[] = {
      {"dir", "Dir", "", "(Optional)", nullptr},
      {"key", "Key", "The Generated Token From Quillbay", "(Optional)", nullptr},
      {"namespace", "Namespace", "namespace is the pinecone namespace to insert the value into", "",
       nullptr},
      {"delimiter", "Delimiter",
       "String to delimiter string, when given a value length based delimination is not used",
       "(Optional)", nullptr},
      {"length", "Length", "Sets the length delimiter value, this default to character", "100",
       nullptr},
      {"fileextensions", "Fileextensions",
       "file extensions to search for, examples are \"md\" or \"txt\", don't include the period",
       nullptr, "Reset"},
      {"ignore", "Ignore", "Directories or files to ignore during the scan", nullptr,
       "Reset to default"},
  };
  auto* rows = window_->findChild<QFormLayout*>("rows");
  ASSERT_NE(rows, nullptr);
  // One row per option, so any added or dropped option fails here before the per-row checks.
  ASSERT_EQ(rows->rowCount(), static_cast<int>(std::size(cases)));
  for (int row = 0; row < rows->rowCount(); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.id);
    auto* label = qobject_cast<QLabel*>(rows->itemAt(row, QFormLayout::LabelRole)->widget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), c.label);
    EXPECT_EQ(label->toolTip(), c.help);
    QWidget* cell = rows->itemAt(row, QFormLayout::FieldRole)->widget();
    if (c.placeholder != nullptr) {
      auto* line = cell->findChild<QLineEdit*>(QString("field:") + c.id);
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(line->placeholderText(), c.placeholder);
      EXPECT_EQ(line->toolTip(), c.help);
      // Only the key row hides what is typed.
      EXPECT_EQ(line->echoMode(), std::string(c.id) == "key" ? QLineEdit::Password
                                                             : QLineEdit::Normal);
      EXPECT_EQ(line->text(), "");
    } else {
      auto* values = cell->findChild<QListWidget*>(QString("list:") + c.id);
      ASSERT_NE(values, nullptr);
      EXPECT_EQ(values->count(), 0);
      EXPECT_EQ(values->toolTip(), c.help);
      EXPECT_EQ(cell->findChild<QPushButton*>(QString("new-value:") + c.id)->text(), "New value");
      EXPECT_EQ(cell->findChild<QPushButton*>(QString("reset:") + c.id)->text(), c.reset);
    }
  }

  // The choosers belong to the row with the any-path hint, and to no other.
  QWidget* dir_cell = rows->itemAt(0, QFormLayout::FieldRole)->widget();
  // Each chooser button exists exactly once in the whole window, and its parent is the cell of the
  // first row.
  for (const char* text : {"Select file...", "Select directory..."}) {
    SCOPED_TRACE(text);
    std::vector<QPushButton*> found;
    for (QPushButton* candidate : window_->findChildren<QPushButton*>()) {
      if (candidate->text() == text) found.push_back(candidate);
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front()->parentWidget(), dir_cell);
  }
}

TEST_F(FormWindowTest, ListButtonsAddAndReset) {
  make_window(build_upload_command());
  // The typed keys go to the focus widget, which is the list's editor only while the window is
  // active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  QListWidget* ignore = list("ignore");
  QListWidget* extensions = list("fileextensions");

  // Clicking reset twice still yields the two defaults, not four: reset replaces the list instead
  // of appending to it.
  click(button("reset:ignore"));
  EXPECT_EQ(items(ignore), (std::vector<QString>{".obsidian", ".git"}));
  click(button("reset:ignore"));
  EXPECT_EQ(items(ignore), (std::vector<QString>{".obsidian", ".git"}));

  // "New value" opens an entry for typing at once.
  click(button("new-value:fileextensions"));
  ASSERT_EQ(extensions->count(), 1);
  EXPECT_TRUE(extensions->item(0)->flags() & Qt::ItemIsEditable);
  // The editor opened by "New value" holds the focus, so typing reaches the new entry.
  QTest::keyClicks(QApplication::focusWidget(), "md");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  click(button("new-value:fileextensions"));
  QTest::keyClicks(QApplication::focusWidget(), "txt");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  QCoreApplication::processEvents();  // the view commits an entry on Return later
  EXPECT_EQ(items(extensions), (std::vector<QString>{"md", "txt"}));

  // An entry of the defaults can be edited like any other.
  EXPECT_TRUE(ignore->item(1)->flags() & Qt::ItemIsEditable);

  // Without defaults, the reset empties the list.
  click(button("reset:fileextensions"));
  EXPECT_EQ(extensions->count(), 0);
}

TEST_F(FormWindowTest, ChoosersWriteThePathIntoTheField) {
  make_window(build_upload_command());
  // A real file in a temporary directory, so the file dialog has an existing path to accept.
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  const QString file_path = directory.filePath("notes.md");
  QFile file(file_path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();

  struct Case {
    const char* button;
    QString chosen;
  };
  const Case cases[] = {{"select-directory:dir", directory.path()},
                        {"select-file:dir", file_path}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    // Cleared first, so the check below sees only the path chosen in this case.
    field("dir")->clear();
    // The chooser is modal: answer it from inside its own event loop, and
    // give up on it rather than hang when it never shows.
    bool answered = false;
    // Polls every 20 milliseconds, because click() blocks inside the dialog's own event loop until
    // the dialog closes.
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      answer.stop();
      // Typed into the name field as a user would, since the dialog lists
      // its folder's entries only later.
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      if (name == nullptr) return;
      name->setText(c.chosen);
      // Accepted through the meta-object system, as the dialog's OK button would do.
      QMetaObject::invokeMethod(dialog, "accept");
      answered = true;
    });
    answer.start();
    // If no dialog ever answers, this closes whatever modal is open, so click() returns with
    // answered still false.
    QTimer::singleShot(kWaitMs, [] {
      if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    click(button(c.button));
    EXPECT_TRUE(answered);
    // cleanPath drops trailing and doubled separators, so a directory chooser that adds or removes
    // a final slash still matches.
    EXPECT_EQ(QDir::cleanPath(field("dir")->text()), QDir::cleanPath(c.chosen));
  }
}

TEST_F(FormWindowTest, RefusedValuesStartNoChild) {
  make_window(build_upload_command());
  struct Case {
    const char* id;
    const char* value;
    const char* status;
  };
  // "0" is all digits but breaks the at-least-1 rule. "abc" and "-1" are refused while the text is
  // read as a number.
  const Case cases[] = {
      {"length", "abc", "Not run: --length: invalid digit found in string"},
      {"length", "0", "Not run: --length: length must be at least 1"},
      {"length", "-1", "Not run: --length: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The field is cleared before each case, so every case starts from an empty length.
    field("length")->clear();
    field(c.id)->setText(c.value);
    click(run_button());
    EXPECT_EQ(status(), c.status);
    EXPECT_FALSE(window_->is_running());
    // A refused run creates no QProcess at all, and it leaves the Run button as it was with an
    // empty output area.
    EXPECT_EQ(child_count(), 0);
    EXPECT_TRUE(run_button()->isEnabled());
    EXPECT_EQ(run_button()->text(), "Run");
    EXPECT_EQ(output(), "");
  }
}

TEST_F(FormWindowTest, ChildGetsJoinedValuesAndTheKeyInItsEnvironment) {
  make_window(build_upload_command());
  // keyClicks needs an active window so the typed keys land in the field.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  QTest::keyClicks(field("dir"), "/tmp/notes dir");
  QTest::keyClicks(field("key"), "s3cret");
  // "+7" is passed exactly as typed; the window does not rewrite it.
  field("length")->setText("+7");
  field("delimiter")->setText("---");
  // The empty entry still becomes its own argument, "--fileextensions=", as the expected output
  // shows.
  for (const char* value : {"md", "", "txt"}) {
    click(button("new-value:fileextensions"));
    if (*value != '\0') QTest::keyClicks(QApplication::focusWidget(), value);
  }
  // The last entry is still being edited when Run is clicked.
  EXPECT_NE(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);
  // Reset fills ".obsidian" and ".git", and the second entry is then replaced.
  click(button("reset:ignore"));
  list("ignore")->item(1)->setText("drafts dir");

  QSignalSpy finished(window_.get(), &FormWindow::run_finished);
  click(run_button());
  ASSERT_TRUE(finished.count() > 0 || finished.wait(kWaitMs)) << status().toStdString();
  // Each value is one "--option=value" argument in definition order, one per list entry. The key
  // never appears as an argument and reaches the child only as a variable. The empty namespace
  // field gives no argument.
  EXPECT_EQ(output(),
            "arg --dir=/tmp/notes dir\n"
            "arg --delimiter=---\n"
            "arg --length=+7\n"
            "arg --fileextensions=md\n"
            "arg --fileextensions=\n"
            "arg --fileextensions=txt\n"
            "arg --ignore=.obsidian\n"
            "arg --ignore=drafts dir\n"
            "env SHEAFLINE_CHILD_RUN=1\n"
            "env QUILLBAY_TOKEN=s3cret\n"
            "env FORM_TEST_SECRET unset");
  EXPECT_EQ(status(), "Exit status 0");
}

// The child here parses its command line as Sheafline's child run does and
// prints the record that its job would get.
TEST_F(FormWindowTest, ValuesThatLookLikeOptionsReachTheChildAsValues) {
  // In this mode the child parses its arguments with the real upload definition and prints the
  // record its job would get.
  qputenv("FORM_TEST_CHILD_MODE", "upload");
  make_window(build_upload_command());
  // Each entry is added through "New value" and then given its text directly, so no editor is
  // involved.
  const auto fill = [this](const char* id, const std::vector<QString>& entries) {
    list(id)->clear();
    for (const QString& entry : entries) {
      click(button(QString("new-value:") + id));
      list(id)->item(list(id)->count() - 1)->setText(entry);
    }
  };
  struct Case {
    const char* name;
    QString dir, name_space, delimiter, length;
    std::vector<QString> fileextensions, ignore;
    const char* record;
  };
  // Values starting with "-" or holding "=" survive as values. "+3" parses to 3, and an empty
  // length gives the default 100. In the third case the list of two empty entries yields [] and
  // the empty ignore list yields its defaults, while in the second case {"", "md"} keeps its empty
  // entry.
  const Case cases[] = {
      {"hyphens and equals signs", "/notes/-drafts", "a=b", "---", "+3", {"md", "", "-"},
       {"--dir=x", "=", "--"},
       "dir \"/notes/-drafts\"\nkey absent\nnamespace \"a=b\"\ndelimiter \"---\"\nlength 3\n"
       "fileextensions [\"md\", \"\", \"-\"]\nignore [\"--dir=x\", \"=\", \"--\"]"},
      {"a lone delimiter hyphen, an empty entry first", "-", "-n", "-", "", {"", "md"}, {"-"},
       "dir \"-\"\nkey absent\nnamespace \"-n\"\ndelimiter \"-\"\nlength 100\n"
       "fileextensions [\"\", \"md\"]\nignore [\"-\"]"},
      {"empty fields and lists, a list of empty entries only", "", "", "", "", {"", ""}, {},
       "dir absent\nkey absent\nnamespace \"\"\ndelimiter absent\nlength 100\n"
       "fileextensions []\nignore [\".obsidian\", \".git\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    field("dir")->setText(c.dir);
    field("namespace")->setText(c.name_space);
    field("delimiter")->setText(c.delimiter);
    field("length")->setText(c.length);
    fill("fileextensions", c.fileextensions);
    fill("ignore", c.ignore);
    ASSERT_TRUE(run_to_end()) << status().toStdString();
    EXPECT_EQ(output(), c.record);
    EXPECT_EQ(status(), "Exit status 0");
  }
}

TEST_F(FormWindowTest, EmptyKeyLeavesTheParentsVariableToTheChild) {
  struct Case {
    const char* parent_token;  // nullptr: unset in the parent
    const char* key;
    const char* child_line;
  };
  // An empty key leaves the parent's variable to the child, whether it is unset, set or set to an
  // empty value. A typed key replaces it.
  const Case cases[] = {
      {nullptr, "", "env QUILLBAY_TOKEN unset"},
      {"from-parent", "", "env QUILLBAY_TOKEN=from-parent"},
      {"", "", "env QUILLBAY_TOKEN="},
      {"from-parent", "typed", "env QUILLBAY_TOKEN=typed"},
  };
  // One window serves all cases; each run picks up the parent environment as the loop set it just
  // before.
  make_window(build_upload_command());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child_line);
    if (c.parent_token == nullptr) {
      qunsetenv("QUILLBAY_TOKEN");
    } else {
      qputenv("QUILLBAY_TOKEN", c.parent_token);
    }
    field("key")->setText(c.key);
    ASSERT_TRUE(run_to_end());
    EXPECT_EQ(output(), QString("env SHEAFLINE_CHILD_RUN=1\n%1\nenv FORM_TEST_SECRET unset")
                            .arg(c.child_line));
  }
}

TEST_F(FormWindowTest, GenericDefinitionBuildsItsOwnRowsAndCommand) {
  make_window(greeter_command());
  EXPECT_EQ(window_->windowTitle(), "greeter");
  EXPECT_EQ(widget<QLabel>("about")->text(), "Greets someone");
  auto* rows = window_->findChild<QFormLayout*>("rows");
  ASSERT_NE(rows, nullptr);
  std::vector<QString> labels;
  labels.reserve(rows->rowCount());
  for (int row = 0; row < rows->rowCount(); ++row) {
    labels.push_back(qobject_cast<QLabel*>(rows->itemAt(row, QFormLayout::LabelRole)->widget())->text());
  }
  // Labels are the option names with the first letter capitalised; the positional "file" becomes
  // "File".
  EXPECT_EQ(labels, (std::vector<QString>{"Name", "Count", "Secret", "Tag", "Loud", "File"}));
  EXPECT_EQ(field("name")->placeholderText(), "world");
  EXPECT_EQ(field("count")->placeholderText(), "(Optional)");
  EXPECT_EQ(field("secret")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(field("name")->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(button("reset:tag")->text(), "Reset");
  // No row here has the any-path hint, so no chooser buttons exist.
  EXPECT_EQ(window_->findChildren<QPushButton*>(QRegularExpression("^select-")).size(), 0);

  field("count")->setText("two");
  // A refused value makes run() return false without creating a child.
  EXPECT_FALSE(window_->run());
  EXPECT_EQ(status(), "Not run: --count: count must be a number");
  EXPECT_EQ(child_count(), 0);

  field("count")->setText("2");
  field("name")->setText("Ann");
  field("secret")->setText("hush");
  click(button("new-value:tag"));
  list("tag")->item(0)->setText("a");
  click(button("new-value:tag"));
  // "-b" is passed as "--tag=-b", so the child reads it as a value.
  list("tag")->item(1)->setText("-b");
  widget<QCheckBox>("flag:loud")->setChecked(true);
  field("file")->setText("-out.txt");
  ASSERT_TRUE(run_to_end());
  // The flag gives a bare "--loud", and the positional comes last after "--". The secret appears
  // only in the child's environment.
  EXPECT_EQ(output(),
            "arg --name=Ann\narg --count=2\narg --tag=a\narg --tag=-b\n"
            "arg --loud\narg --\narg -out.txt\n"
            "env SHEAFLINE_CHILD_RUN=1\nenv QUILLBAY_TOKEN unset\nenv FORM_TEST_SECRET=hush");
}

TEST_F(FormWindowTest, ProgressLinesBecomeBarsAndOtherLinesText) {
  qputenv("FORM_TEST_CHILD_MODE", "progress");
  // The child's exit status 3 appears in the status text.
  qputenv("FORM_TEST_CHILD_EXIT", "3");
  make_window(build_upload_command());
  ASSERT_TRUE(run_to_end());
  EXPECT_EQ(status(), "Exit status 3");

  auto* bars = window_->findChild<QFormLayout*>("bars");
  ASSERT_NE(bars, nullptr);
  struct Bar {
    QString description;
    int value;
  };
  // One bar per description, in the order each first appears, holding the last value reported.
  // "Progress" reported 0.25 and then 0.75, so its bar holds 750; one third gives 333.
  const Bar expected[] = {{"Progress", 750}, {"Sub-Progress", 500}, {"Two words", 333}};
  ASSERT_EQ(bars->rowCount(), static_cast<int>(std::size(expected)));
  for (int row = 0; row < bars->rowCount(); ++row) {
    SCOPED_TRACE(expected[row].description.toStdString());
    auto* label = qobject_cast<QLabel*>(bars->itemAt(row, QFormLayout::LabelRole)->widget());
    auto* bar = qobject_cast<QProgressBar*>(bars->itemAt(row, QFormLayout::FieldRole)->widget());
    ASSERT_NE(label, nullptr);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(label->text(), expected[row].description);
    EXPECT_EQ(bar->maximum(), FormWindow::kProgressSteps);
    EXPECT_EQ(bar->value(), expected[row].value);
  }

  // Standard error arrives on its own channel, so only its presence is fixed;
  // standard output keeps its order, its last line without a line end too.
  QStringList lines = output().split('\n');
  // removeAll returns how many entries it removed, so the error line must appear exactly once.
  EXPECT_EQ(lines.removeAll("an error line"), 1);
  // "#progress not-a-number" is not a valid progress line, so it is shown as text.
  EXPECT_EQ(lines, (QStringList{"env SHEAFLINE_CHILD_RUN=1", "env QUILLBAY_TOKEN unset",
                                "env FORM_TEST_SECRET unset", "first text line",
                                "#progress not-a-number Progress", "tail without line end"}));

  // The next run starts with no bars and an empty output area.
  qunsetenv("FORM_TEST_CHILD_MODE");
  qunsetenv("FORM_TEST_CHILD_EXIT");
  ASSERT_TRUE(run_to_end());
  EXPECT_EQ(bars->rowCount(), 0);
  EXPECT_EQ(output(), "env SHEAFLINE_CHILD_RUN=1\nenv QUILLBAY_TOKEN unset\nenv FORM_TEST_SECRET unset");
  EXPECT_EQ(status(), "Exit status 0");
}

// A line longer than the bound is cut, whether it ends or the output ends
// within it, and what follows it is shown again.
TEST_F(FormWindowTest, LongLinesAreCut) {
  qputenv("FORM_TEST_CHILD_MODE", "flood");
  make_window(build_upload_command());
  ASSERT_TRUE(run_to_end());
  EXPECT_EQ(status(), "Exit status 0");
  // The kept prefix has exactly kMaxLineBytes characters, followed by the cut marker.
  const QString cut = QString(FormWindow::kMaxLineBytes, 'x') + " ... (cut)";
  QStringList lines = output().split('\n');
  // There are two cut lines: one from the standard output flood, which is ended by "\n", and one
  // from the standard error flood, which ends with the output itself.
  EXPECT_EQ(lines.removeAll(cut), 2);
  EXPECT_EQ(lines, QStringList{"after the flood"});
}

TEST_F(FormWindowTest, OutputAreaKeepsTheLastLines) {
  // Prints 500 lines beyond the bound, so the oldest 500 must be dropped.
  const int printed = FormWindow::kMaxOutputLines + 500;
  qputenv("FORM_TEST_CHILD_MODE", "lines");
  qputenv("FORM_TEST_CHILD_LINES", QByteArray::number(printed));
  make_window(build_upload_command());
  ASSERT_TRUE(run_to_end());
  const QStringList lines = output().split('\n');
  ASSERT_EQ(lines.size(), FormWindow::kMaxOutputLines);
  EXPECT_EQ(lines.front(), QString("line %1").arg(printed - FormWindow::kMaxOutputLines + 1));
  EXPECT_EQ(lines.back(), QString("line %1").arg(printed));
}

TEST_F(FormWindowTest, NoSecondRunWhileOneIsGoing) {
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  const QString release = directory.filePath("release");
  qputenv("FORM_TEST_CHILD_MODE", "wait");
  // The release file does not exist yet, so the child waits up to its own limit of 60 seconds.
  qputenv("FORM_TEST_CHILD_RELEASE", release.toUtf8());
  make_window(build_upload_command());
  QSignalSpy finished(window_.get(), &FormWindow::run_finished);

  click(run_button());
  // The run counts as going as soon as Run is clicked, before the child has printed anything.
  EXPECT_TRUE(window_->is_running());
  EXPECT_FALSE(run_button()->isEnabled());
  EXPECT_EQ(run_button()->text(), "Running...");
  EXPECT_EQ(status(), "Running");

  // Output and bars show while the child is still running.
  ASSERT_TRUE(QTest::qWaitFor([&] { return output().contains("waiting"); }, kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window_->findChild<QProgressBar*>("progress:Waiting") != nullptr; }, kWaitMs));
  // The child's report of 0.5 becomes a bar value of 500.
  EXPECT_EQ(window_->findChild<QProgressBar*>("progress:Waiting")->value(), 500);

  // A second run is refused both when run() is called and when the button is clicked, since the
  // button is disabled.
  EXPECT_FALSE(window_->run());
  click(run_button());
  EXPECT_EQ(child_count(), 1);
  EXPECT_EQ(finished.count(), 0);

  // Creating the release file lets the waiting child return with status 0.
  QFile file(release);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  ASSERT_TRUE(finished.wait(kWaitMs));
  // "waiting" appears once, so no second child ever ran.
  EXPECT_EQ(output().count("waiting"), 1);
  EXPECT_TRUE(run_button()->isEnabled());
  EXPECT_EQ(run_button()->text(), "Run");
  EXPECT_EQ(status(), "Exit status 0");
  EXPECT_FALSE(window_->is_running());
}

TEST_F(FormWindowTest, ClosingTheWindowKillsTheChild) {
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  qputenv("FORM_TEST_CHILD_MODE", "wait");
  // This file is never created, so only closing the window can end the child before its 60-second
  // limit.
  qputenv("FORM_TEST_CHILD_RELEASE", directory.filePath("never").toUtf8());
  make_window(build_upload_command());
  ASSERT_TRUE(window_->run());
  ASSERT_TRUE(QTest::qWaitFor([&] { return output().contains("waiting"); }, kWaitMs));
  // The child prints "pid N"; mid(4) skips the "pid " prefix.
  const QString pid_line = output().split('\n').filter(QRegularExpression("^pid ")).value(0);
  const int pid = pid_line.mid(4).toInt();
  ASSERT_GT(pid, 0) << output().toStdString();

  EXPECT_TRUE(window_->close());
  EXPECT_FALSE(window_->is_running());
  // The child is gone and reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 only probes for the process. A child that had not been waited for would still be
  // found, so ESRCH shows the window also waited for it.
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(FormWindowTest, ChildEndedBySignalIsReported) {
  qputenv("FORM_TEST_CHILD_MODE", "signal");
  make_window(build_upload_command());
  ASSERT_TRUE(run_to_end());
  // The signal mode kills the child with SIGKILL, so there is no exit status to show.
  EXPECT_EQ(status(), "Ended by a signal, no exit status");
  EXPECT_TRUE(run_button()->isEnabled());
}

TEST_F(FormWindowTest, ProgramThatCannotStartIsReported) {
  make_window(build_upload_command(), "/nonexistent/form-test-program");
  // Even when execve fails, run() returns true and run_finished is emitted, so run_to_end succeeds
  // and the error shows in the status.
  ASSERT_TRUE(run_to_end());
  EXPECT_EQ(status(), "Not run: /nonexistent/form-test-program: execve: No such file or directory");
  EXPECT_TRUE(run_button()->isEnabled());
  EXPECT_EQ(run_button()->text(), "Run");
  EXPECT_FALSE(window_->is_running());
}

}  // namespace
}  // namespace sheafline::form
