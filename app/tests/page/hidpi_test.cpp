// The page on a display scaled by two (GDK_SCALE=2): the web view draws at
// twice the pixels, so text, the copy icon and the dots stay sharp.
#include "page_harness.hpp"

#include <gtest/gtest.h>

namespace tolvo::test {
namespace {

class HiDpiTest : public PageFixture {
 protected:
  void SetUp() override {
    // Read by GDK when it opens the display, which happens once per process.
    ::setenv("GDK_SCALE", "2", 1);
    PageFixture::SetUp();
  }
};

TEST_F(HiDpiTest, ThePageDrawsAtTwiceThePixels) {
  GtkWindow* window = page.shell().window();
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(gtk_widget_get_scale_factor(GTK_WIDGET(window)), 2)
      << "GDK_SCALE was not taken: GTK was started before this test";
  page.emit("boards-updated",
            json::array({board({{"update_available", true}, {"update_label", "Update to 2.5.0"}}),
                         board({{"hostname", "lab-2"}, {"receiving_data", false}})}));
  ASSERT_TRUE(page.wait_js("document.getElementById('board-table-body').rows.length === 2"));

  // The layout is in logical pixels, the same as at scale 1; the drawing is not.
  EXPECT_EQ(page.eval("return [devicePixelRatio, innerWidth, innerHeight];"), json({2, 820, 520}));
  const std::string path = page.snapshot("hidpi_scale2");
  ASSERT_FALSE(path.empty());
  cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png), 1640);
  EXPECT_EQ(cairo_image_surface_get_height(png), 1040);
  cairo_surface_destroy(png);
}

}  // namespace
}  // namespace tolvo::test
