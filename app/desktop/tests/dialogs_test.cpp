// The file dialog as the page drives it, on a real (virtual) display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/desktop/desktop_services.h"
#include "testing/waits.h"

namespace tsn {
namespace {

class Dialogs : public ::testing::Test {
 protected:
  // GTK is initialised once for the whole suite, and every test needs a display.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void SetUp() override {
    // The folder name carries the process id and the test's name, so separate runs and separate
    // tests do not share a folder.
    folder_ = std::filesystem::temp_directory_path() /
              ("tsn-dialogs-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    // A one-byte file for the disk image case to pick.
    std::ofstream(folder_ / "card.img") << "x";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Runs the main loop until done says so; the limit is only one against a hang.
  static bool spin_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      g_main_context_iteration(nullptr, FALSE);
    }
    return true;
  }

  static GtkWidget* shown_dialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it; it = it->next) {
      // The last visible file chooser dialog among the toplevels is returned. While none is
      // visible it returns null, and spin_until keeps polling.
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
        found = GTK_WIDGET(it->data);
    }
    g_list_free(windows);
    return found;
  }

  std::filesystem::path folder_;
};

// Enter confirms the dialog from inside its own widgets' handlers: the dialog must still be
// whole when its response returns to them, and go away only afterwards.
TEST_F(Dialogs, AConfirmedDialogOutlivesItsOwnResponse) {
  struct Case {
    const char* name;
    Json options;
    std::filesystem::path chosen;
    const char* accept_label;
  };
  // The folder case expects the "_Select" label that NativeDialogs passes for a folder chooser.
  // The file case expects the toolkit's own "_Open".
  const Case cases[] = {
      {"disk image", {{"title", "Open a disk image"}}, folder_ / "card.img", "_Open"},
      {"folder",
       {{"title", "Choose the folder the files were deleted from"}, {"directory", true}},
       folder_,
       "_Select"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh queue and dialog service for each case, so no posted work or pending reply carries
    // over into the next case.
    MainQueue queue;
    NativeDialogs dialogs(queue);
    std::optional<Answer> answer;
    // open only posts its work, so the dialog appears only once the main loop, driven by
    // spin_until, drains the queue.
    dialogs.open(c.options, Reply([&answer](Answer a) { answer = std::move(a); }));
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = shown_dialog()) != nullptr; }));

    GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(GTK_IS_BUTTON(accept));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(accept)), c.accept_label);

    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (std::filesystem::is_directory(c.chosen)) {
      gtk_file_chooser_set_current_folder(chooser, c.chosen.c_str());
    } else {
      gtk_file_chooser_select_filename(chooser, c.chosen.c_str());
    }
    // The selection may settle only after the main loop runs, so the test waits until the chooser
    // reports exactly the chosen path.
    ASSERT_TRUE(spin_until([&] {
      char* name = gtk_file_chooser_get_filename(chooser);
      const bool chosen = name && c.chosen == name;
      g_free(name);
      return chosen;
    }));

    bool destroyed = false;
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) {
                       *static_cast<bool*>(flag) = true;
                     }),
                     &destroyed);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // The response is emitted synchronously and the reply is sent inside it. Even so, the dialog
    // must still exist when that emission returns.
    EXPECT_FALSE(destroyed);

    // The dialog goes away only when the idle source holding its last reference is removed, which
    // needs more turns of the main loop.
    ASSERT_TRUE(spin_until([&] { return answer.has_value() && destroyed; }));
    // A dialog without "multiple" answers the single path as a string, not as an array.
    EXPECT_EQ(*answer, Answer::value(Json(c.chosen.string())));
  }
}

}  // namespace
}  // namespace tsn
