/*
 * Checks the owner-drawn dialog controls by sending them window messages directly and comparing
 * their state, geometry and painted pixels with expected values. A fixture builds a real dialog
 * from a resource, and a test attaches its control object to one of the dialog's items or creates
 * a caption bar over it. Painting goes into an off-screen picture, where single pixels are
 * compared, mostly under a look forced for one scope. Control objects are locals of the test body,
 * so they are gone before the fixture destroys the dialog. No test runs a message loop, so posted
 * messages and timer ticks stay queued and cannot disturb the expected values.
 */
#include "brisel/updater/win/ui/owner_draw_controls.h"

#include <windows.h>

#include <commctrl.h>

#include <string>
#include <vector>

#include "base/test/check_death.h"
#include "brisel/updater/win/ui/test/scoped_look.h"
#include "brisel/updater/win/ui/ui.h"
#include "gtest/gtest.h"

namespace updater::ui {
namespace {

using Mode = test::ScopedLook::Mode;

constexpr int kFramedDialog = 100;
constexpr int kOwnerDrawDialog = 102;
constexpr int kMarker = 1010;
constexpr int kProgress = 1011;
constexpr int kMarqueeProgress = 1014;
constexpr int kPillButton = 1012;
// Differs from every fixed colour the tests expect of a control, so a pixel in it shows that the
// parent's background was painted there.
constexpr COLORREF kParentColor = RGB(10, 200, 30);

// Paints its background in kParentColor, for what the controls show of
// their parent.
class OwnerDrawDialog : public DialogImpl {
 public:
  // Handles just the two messages the tests depend on. All others return false, which leaves them
  // to the default dialog handling.
  bool ProcessWindowMessage(HWND window,
                            UINT message,
                            WPARAM wparam,
                            LPARAM,
                            LRESULT& result,
                            DWORD) override {
    if (message == WM_INITDIALOG) {
      // TRUE lets the dialog manager set the initial focus itself.
      result = TRUE;
      return true;
    }
    // For this message wparam carries the device context to paint into. That can be a control's
    // off-screen picture, so the fill must go to that context and not to one fetched from the
    // window.
    if (message == WM_ERASEBKGND) {
      RECT client = {};
      ::GetClientRect(window, &client);
      HBRUSH brush = ::CreateSolidBrush(kParentColor);
      ::FillRect(reinterpret_cast<HDC>(wparam), &client, brush);
      ::DeleteObject(brush);
      // A nonzero answer says that the background has been erased, so the default erase does not
      // follow.
      result = 1;
      return true;
    }
    return false;
  }
};

class OwnerDrawTest : public testing::Test {
 protected:
  void SetUp() override {
    // The common control classes must be registered before the dialog is created, because a
    // template that names an unregistered window class normally makes the creation fail.
    ASSERT_EQ(EnsureCommonControls(ICC_PROGRESS_CLASS | ICC_BAR_CLASSES), S_OK);
    dialog_ = CreateDialogFromResource(&object_, kOwnerDrawDialog, nullptr);
    ASSERT_NE(dialog_, nullptr);
  }
  // gtest runs this even after a fatal failure in SetUp, so dialog_ can still be null here.
  void TearDown() override { DestroyWindowIfAlive(dialog_); }

  HWND Item(int id) const { return ::GetDlgItem(dialog_, id); }

  // Receives the dialog's messages, so it must outlive the window. TearDown destroys the window
  // while this member still exists.
  OwnerDrawDialog object_;
  HWND dialog_ = nullptr;
};

// A picture of a control, drawn off-screen in the screen's format.
class Picture {
 public:
  Picture(int width, int height) {
    HDC screen = ::GetDC(nullptr);
    dc_ = ::CreateCompatibleDC(screen);
    // The bitmap is made compatible with the screen, not with dc_: a new memory context holds a
    // one-pixel monochrome bitmap, and a bitmap compatible with it would lose all colours.
    bitmap_ = ::CreateCompatibleBitmap(screen, width, height);
    ::ReleaseDC(nullptr, screen);
    // The previous bitmap is kept so that the destructor can select it back, since a bitmap must
    // not be deleted while it is selected into a context.
    old_ = ::SelectObject(dc_, bitmap_);
  }
  ~Picture() {
    ::SelectObject(dc_, old_);
    ::DeleteObject(bitmap_);
    ::DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  // Coordinates must lie inside the bitmap. GetPixel answers CLR_INVALID for anything outside it.
  COLORREF At(int x, int y) const { return ::GetPixel(dc_, x, y); }

 private:
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
};

// The left and top of a client rectangle are zero, so callers use right and bottom as width and
// height.
RECT ClientRect(HWND window) {
  RECT rect = {};
  ::GetClientRect(window, &rect);
  return rect;
}

// Makes failed colour comparisons readable. A COLORREF keeps red in its lowest byte, so the digits
// read blue, green, red: RGB(1, 87, 222) becomes "de5701".
std::string Hex(COLORREF color) {
  char text[16];
  std::snprintf(text, sizeof(text), "%06lx", static_cast<unsigned long>(color));
  return text;
}

TEST_F(OwnerDrawTest, ProgressPositionsAreLimitedAndMarqueeCycles) {
  FlatProgressBar bar;
  ASSERT_TRUE(SubclassControlWindow(&bar, Item(kProgress)));
  struct Case {
    int sent;
    int position;
  } cases[] = {{50, 50}, {150, 100}, {-5, 0}, {0, 0}, {1, 1}, {100, 100}};
  // Positions are held to 0 through 100: 150 ends as 100, and -5, although it travels as a huge
  // unsigned WPARAM, ends as 0. The last case must stay 100, because the PBM_GETPOS check after
  // the loop expects that value.
  for (const Case& c : cases) {
    ::SendMessageW(bar.hwnd(), PBM_SETPOS, static_cast<WPARAM>(c.sent), 0);
    EXPECT_EQ(bar.position(), c.position) << c.sent;
  }
  // The control's own procedure saw the message too.
  EXPECT_EQ(::SendMessageW(bar.hwnd(), PBM_GETPOS, 0, 0), 100);

  FlatProgressBar marquee;
  ASSERT_TRUE(SubclassControlWindow(&marquee, Item(kMarqueeProgress)));
  ::SendMessageW(marquee.hwnd(), PBM_SETMARQUEE, TRUE, 15);
  EXPECT_TRUE(marquee.marquee_running());
  EXPECT_EQ(marquee.position(), 0);
  // While the marquee runs, each PBM_SETPOS is one step whatever value it carries, so 77 never
  // shows up as a position. The steps count 1 to 119 and the next message brings the position back
  // to 0, a cycle of 120 positions.
  for (int step = 1; step <= 119; ++step) {
    ::SendMessageW(marquee.hwnd(), PBM_SETPOS, 77, 0);
    ASSERT_EQ(marquee.position(), step);
  }
  ::SendMessageW(marquee.hwnd(), PBM_SETPOS, 0, 0);
  EXPECT_EQ(marquee.position(), 0);
  // The timer's tick is one step; another timer is not the bar's.
  ::SendMessageW(marquee.hwnd(), WM_TIMER, FlatProgressBar::kMarqueeTimerId, 0);
  EXPECT_EQ(marquee.position(), 1);
  ::SendMessageW(marquee.hwnd(), WM_TIMER, 5, 0);
  EXPECT_EQ(marquee.position(), 1);
  ::SendMessageW(marquee.hwnd(), PBM_SETMARQUEE, FALSE, 0);
  EXPECT_FALSE(marquee.marquee_running());
  ::SendMessageW(marquee.hwnd(), PBM_SETMARQUEE, TRUE, 15);
  // The position was 1 when the marquee stopped, so 0 here shows that starting it again resets the
  // cycle.
  EXPECT_EQ(marquee.position(), 0);
  ::SendMessageW(marquee.hwnd(), PBM_SETMARQUEE, FALSE, 0);
}

TEST_F(OwnerDrawTest, ProgressColorsAnswerThePreviousOne) {
  FlatProgressBar bar;
  ASSERT_TRUE(SubclassControlWindow(&bar, Item(kProgress)));
  // The first answer is the default bar colour from the class, and the second is the colour set by
  // the first call. The background call must then answer its own default, which shows that the two
  // colours are stored apart.
  EXPECT_EQ(static_cast<COLORREF>(
                ::SendMessageW(bar.hwnd(), PBM_SETBARCOLOR, 0, RGB(1, 2, 3))),
            RGB(1, 87, 222));
  EXPECT_EQ(static_cast<COLORREF>(
                ::SendMessageW(bar.hwnd(), PBM_SETBARCOLOR, 0, RGB(4, 5, 6))),
            RGB(1, 2, 3));
  EXPECT_EQ(static_cast<COLORREF>(
                ::SendMessageW(bar.hwnd(), PBM_SETBKCOLOR, 0, RGB(7, 8, 9))),
            RGB(225, 227, 225));
}

// Reads the middle row of the bar at a quarter and at three quarters of its
// width, and the top row, which lies outside the track.
struct BarPixels {
  COLORREF filled, empty, outside;
};

// With the position at 50 the fill ends at the middle, so a quarter of the width falls inside it
// and three quarters falls on the empty track. Both samples stay far from the rounded ends.
BarPixels PaintBar(FlatProgressBar& bar) {
  const RECT client = ClientRect(bar.hwnd());
  Picture picture(client.right, client.bottom);
  bar.PaintTo(picture.dc());
  return {picture.At(client.right / 4, client.bottom / 2),
          picture.At(client.right * 3 / 4, client.bottom / 2),
          picture.At(client.right / 2, 0)};
}

TEST_F(OwnerDrawTest, ProgressFlatAreasInEveryLook) {
  FlatProgressBar bar;
  ASSERT_TRUE(SubclassControlWindow(&bar, Item(kProgress)));
  ::SendMessageW(bar.hwnd(), PBM_SETPOS, 50, 0);
  struct Case {
    Mode mode;
    COLORREF filled, empty;
  } cases[] = {
      {Mode::kLight, RGB(1, 87, 222), RGB(225, 227, 225)},
      {Mode::kDark, RGB(168, 199, 250), RGB(68, 71, 70)},
      {Mode::kHighContrast, 0, 0},  // The system colours, read below.
  };
  // Each case is copied because the high contrast entry gets its colours inside the loop. That
  // entry stands last, so skipping the test there still leaves the light and dark looks checked.
  for (Case c : cases) {
    test::ScopedLook look(c.mode);
    if (!look.applied())
      GTEST_SKIP() << "SPI_SETHIGHCONTRAST is not taken here";
    // System colours are read while the look is in force, since switching to high contrast can
    // change them.
    if (c.mode == Mode::kHighContrast) {
      c.filled = ::GetSysColor(COLOR_HIGHLIGHT);
      c.empty = ::GetSysColor(COLOR_WINDOW);
    }
    const BarPixels pixels = PaintBar(bar);
    EXPECT_EQ(Hex(pixels.filled), Hex(c.filled)) << static_cast<int>(c.mode);
    EXPECT_EQ(Hex(pixels.empty), Hex(c.empty)) << static_cast<int>(c.mode);
    EXPECT_EQ(Hex(pixels.outside), Hex(kParentColor))
        << static_cast<int>(c.mode);
  }
}

TEST_F(OwnerDrawTest, AFillNarrowerThanHalfTheCornerIsNotDrawn) {
  test::ScopedLook look(Mode::kLight);
  FlatProgressBar bar;
  ASSERT_TRUE(SubclassControlWindow(&bar, Item(kProgress)));
  ::SendMessageW(bar.hwnd(), PBM_SETPOS, 1, 0);
  const RECT client = ClientRect(bar.hwnd());
  Picture picture(client.right, client.bottom);
  bar.PaintTo(picture.dc());
  // Position 1 is a hundredth of the range, too narrow a fill for the rounded shape. The whole
  // middle row is scanned, so a stray pixel of the bar colour anywhere fails the test.
  for (int x = 0; x < client.right; ++x)
    ASSERT_NE(picture.At(x, client.bottom / 2), RGB(1, 87, 222)) << x;
  // Shows that the track was painted. The scan above would also pass on a picture that was left
  // blank.
  EXPECT_EQ(picture.At(client.right / 2, client.bottom / 2),
            RGB(225, 227, 225));
}

// Samples one pixel only, so the expected colour is the fill as long as neither label nor outline
// covers the centre.
COLORREF PillCentre(PillButton& button) {
  const RECT client = ClientRect(button.hwnd());
  Picture picture(client.right, client.bottom);
  button.PaintTo(picture.dc());
  return picture.At(client.right / 2, client.bottom / 2);
}

TEST_F(OwnerDrawTest, PillButtonFillsFollowTheirState) {
  PillButton button;
  ASSERT_TRUE(SubclassControlWindow(&button, Item(kPillButton)));
  ::SetFocus(dialog_);
  // Every row gives all of its states, and the loop applies each of them, so no case depends on
  // the one before. The third row is both hovered and pressed and expects the pressed fill,
  // RGB(15, 61, 128), so pressing wins over hovering.
  struct Case {
    Mode mode;
    bool primary, enabled, hovered, pressed;
    COLORREF fill;
  } cases[] = {
      {Mode::kLight, true, true, false, false, RGB(26, 115, 232)},
      {Mode::kLight, true, true, true, false, RGB(21, 87, 176)},
      {Mode::kLight, true, true, true, true, RGB(15, 61, 128)},
      {Mode::kLight, false, true, false, false, RGB(255, 255, 255)},
      {Mode::kLight, false, true, true, false, RGB(246, 249, 254)},
      {Mode::kLight, false, true, false, true, RGB(237, 243, 253)},
      {Mode::kLight, true, false, false, false, RGB(241, 243, 244)},
      {Mode::kDark, true, true, false, false, RGB(138, 180, 248)},
      {Mode::kDark, true, true, true, false, RGB(122, 170, 247)},
      {Mode::kDark, true, true, false, true, RGB(102, 157, 242)},
      {Mode::kDark, false, true, false, false, RGB(32, 32, 32)},
      {Mode::kDark, false, true, true, false, RGB(48, 48, 48)},
      {Mode::kDark, false, false, false, false, RGB(60, 64, 67)},
  };
  for (const Case& c : cases) {
    test::ScopedLook look(c.mode);
    SetPrimary(&button, c.primary);
    ::EnableWindow(button.hwnd(), c.enabled);
    ::SendMessageW(button.hwnd(), c.hovered ? WM_MOUSEHOVER : WM_MOUSELEAVE, 0,
                   0);
    ::SendMessageW(button.hwnd(), BM_SETSTATE, c.pressed, 0);
    // The hover state comes from the WM_MOUSEHOVER and WM_MOUSELEAVE messages sent above, so the
    // real cursor may be anywhere. BM_SETSTATE likewise sets the pressed look without a click.
    EXPECT_EQ(button.hovered(), c.hovered);
    EXPECT_EQ(Hex(PillCentre(button)), Hex(c.fill))
        << static_cast<int>(c.mode) << c.primary << c.enabled << c.hovered
        << c.pressed;
  }
  ::SendMessageW(button.hwnd(), BM_SETSTATE, FALSE, 0);
  ::EnableWindow(button.hwnd(), TRUE);
}

TEST_F(OwnerDrawTest, HighContrastHighlightsAFocusedSecondaryButton) {
  test::ScopedLook look(Mode::kHighContrast);
  if (!look.applied())
    GTEST_SKIP() << "SPI_SETHIGHCONTRAST is not taken here";
  PillButton button;
  ASSERT_TRUE(SubclassControlWindow(&button, Item(kPillButton)));
  SetPrimary(&button, false);
  ::SetFocus(dialog_);
  // Focus alone separates the two comparisons: the same secondary button shows the button face
  // without it and the highlight colour with it.
  EXPECT_EQ(Hex(PillCentre(button)), Hex(::GetSysColor(COLOR_BTNFACE)));
  ::SetFocus(button.hwnd());
  // If the window did not take the focus, the next comparison would say nothing about the focused
  // look, so the test stops here.
  ASSERT_EQ(::GetFocus(), button.hwnd());
  EXPECT_EQ(Hex(PillCentre(button)), Hex(::GetSysColor(COLOR_HIGHLIGHT)));
}

TEST_F(OwnerDrawTest, DialogColorsAnswerThreeMessagesInEachLook) {
  DialogColors colors;
  SetDialogColors(&colors, RGB(11, 12, 13), RGB(240, 241, 242));
  // GetObjectW fills this with a brush's description, so brushes can be compared by colour where
  // their handles are not known to the test.
  LOGBRUSH logged = {};
  ::GetObjectW(colors.background_brush(), sizeof(logged), &logged);
  EXPECT_EQ(logged.lbColor, RGB(240, 241, 242));

  // Serves as a carrier of text and background colours. The handler is called directly with it and
  // nothing is drawn.
  HDC dc = ::GetDC(dialog_);
  struct Case {
    Mode mode;
    UINT message;
    COLORREF text, background;
    HBRUSH brush;  // Null: a solid brush of `background`.
  };
  // Statics and buttons differ in more than the message. In the light look a button gets the stock
  // NULL_BRUSH, which paints nothing, while its text and background colours match the static's. In
  // the dark look the button's text is RGB(168, 199, 250), not white.
  const std::vector<Case> cases = {
      {Mode::kLight, WM_CTLCOLORSTATIC, RGB(11, 12, 13), RGB(240, 241, 242),
       colors.background_brush()},
      {Mode::kLight, WM_CTLCOLORDLG, RGB(11, 12, 13), RGB(240, 241, 242),
       colors.background_brush()},
      {Mode::kLight, WM_CTLCOLORBTN, RGB(11, 12, 13), RGB(240, 241, 242),
       static_cast<HBRUSH>(::GetStockObject(NULL_BRUSH))},
      {Mode::kDark, WM_CTLCOLORSTATIC, RGB(255, 255, 255), RGB(32, 32, 32),
       nullptr},
      {Mode::kDark, WM_CTLCOLORBTN, RGB(168, 199, 250), RGB(32, 32, 32),
       nullptr},
      {Mode::kHighContrast, WM_CTLCOLORSTATIC, ::GetSysColor(COLOR_WINDOWTEXT),
       ::GetSysColor(COLOR_WINDOW), ::GetSysColorBrush(COLOR_WINDOW)},
      {Mode::kHighContrast, WM_CTLCOLORBTN, ::GetSysColor(COLOR_BTNTEXT),
       ::GetSysColor(COLOR_BTNFACE), ::GetSysColorBrush(COLOR_BTNFACE)},
  };
  // The context is given two marker colours before each call, so that colours left by an earlier
  // case cannot pass for the answer to this one.
  for (const Case& c : cases) {
    test::ScopedLook look(c.mode);
    if (!look.applied())
      continue;
    ::SetTextColor(dc, RGB(1, 1, 1));
    ::SetBkColor(dc, RGB(2, 2, 2));
    LRESULT result = 0;
    ASSERT_TRUE(colors.ProcessWindowMessage(
        dialog_, c.message, reinterpret_cast<WPARAM>(dc), 0, result, 0));
    EXPECT_EQ(Hex(::GetTextColor(dc)), Hex(c.text)) << c.message;
    EXPECT_EQ(Hex(::GetBkColor(dc)), Hex(c.background)) << c.message;
    HBRUSH brush = reinterpret_cast<HBRUSH>(result);
    // A known brush is compared by handle, which also shows that no new brush is made for the
    // message. The dark brush has no accessor, so its colour is compared.
    if (c.brush) {
      EXPECT_EQ(brush, c.brush) << c.message;
    } else {
      ::GetObjectW(brush, sizeof(logged), &logged);
      EXPECT_EQ(logged.lbColor, c.background);
    }
  }
  LRESULT result = 0;
  // Edit controls are not covered: the handler must return false so that the message goes on to
  // other handling.
  EXPECT_FALSE(colors.ProcessWindowMessage(
      dialog_, WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc), 0, result, 0));
  ::ReleaseDC(dialog_, dc);
}

// A null source window means screen coordinates, and passing the rectangle as two points converts
// both corners in one call.
RECT RectIn(HWND window, HWND parent) {
  RECT rect = {};
  ::GetWindowRect(window, &rect);
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// Reads the window's own style bit. IsWindowVisible would also answer false whenever a parent is
// hidden, whatever the button's own state.
bool Visible(HWND window) {
  return (::GetWindowLongPtrW(window, GWL_STYLE) & WS_VISIBLE) != 0;
}

TEST_F(OwnerDrawTest, CaptionBarFollowsTheSystemMenu) {
  CaptionBar bar;
  CreateCaptionBar(&bar, dialog_, Item(kMarker));
  ASSERT_NE(bar.hwnd(), nullptr);
  const RECT client = ClientRect(dialog_);
  const RECT bar_rect = RectIn(bar.hwnd(), dialog_);
  EXPECT_EQ(bar_rect.left, 0);
  EXPECT_EQ(bar_rect.top, 0);
  EXPECT_EQ(bar_rect.right, client.right);
  EXPECT_EQ(bar_rect.bottom, ClientRect(Item(kMarker)).bottom);

  HWND close = bar.close_button().hwnd();
  HWND minimize = bar.minimize_button().hwnd();
  EXPECT_EQ(::GetDlgCtrlID(close), CaptionBar::kCloseId);
  EXPECT_EQ(::GetDlgCtrlID(minimize), CaptionBar::kMinimizeId);
  const int height = ClientRect(bar.hwnd()).bottom;
  // The margin is a fifth of the bar's height, rounded down, and the close button is a square
  // inside it. For a bar 200 wide and 32 high, m is 6: the close button spans 174 to 194 across
  // and 6 to 26 down, and the minimize button ends at 168.
  const int m = height / 5;
  const RECT close_rect = RectIn(close, bar.hwnd());
  const RECT minimize_rect = RectIn(minimize, bar.hwnd());
  EXPECT_TRUE(Visible(close));
  EXPECT_TRUE(Visible(minimize));
  EXPECT_EQ(close_rect.right, client.right - m);
  EXPECT_EQ(close_rect.top, m);
  EXPECT_EQ(close_rect.bottom, height - m);
  EXPECT_EQ(close_rect.right - close_rect.left, height - 2 * m);
  EXPECT_EQ(minimize_rect.right, close_rect.left - m);

  // FALSE gives the dialog its own copy of the system menu, so the edits below touch no other
  // window. The call with TRUE at the end of the test restores the default menu.
  HMENU menu = ::GetSystemMenu(dialog_, FALSE);
  ASSERT_NE(menu, nullptr);
  ::EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  // The buttons are laid out again after each menu edit, since changing the menu does not by
  // itself move or disable them. A grayed entry leaves its button visible but disabled, while a
  // deleted entry hides it.
  RelayoutCaptionBar(&bar, dialog_, Item(kMarker));
  EXPECT_TRUE(Visible(close));
  EXPECT_FALSE(::IsWindowEnabled(close));
  EXPECT_TRUE(::IsWindowEnabled(minimize));

  ::EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_ENABLED);
  ::DeleteMenu(menu, SC_MINIMIZE, MF_BYCOMMAND);
  RelayoutCaptionBar(&bar, dialog_, Item(kMarker));
  EXPECT_TRUE(::IsWindowEnabled(close));
  EXPECT_FALSE(Visible(minimize));
  // The close button keeps its place at the right margin when the minimize button is hidden.
  EXPECT_EQ(RectIn(close, bar.hwnd()).right, client.right - m);
  ::GetSystemMenu(dialog_, TRUE);
}

TEST_F(OwnerDrawTest, CaptionButtonsCarryTooltipsAndCommandTheDialog) {
  // Declared outside the inner scope so that the handle can still be tested once the bar and its
  // buttons are destroyed.
  HWND tooltip = nullptr;
  {
    CaptionBar bar;
    CreateCaptionBar(&bar, dialog_, Item(kMarker));
    EXPECT_EQ(bar.close_button().tooltip_text(), L"Close");
    EXPECT_EQ(bar.minimize_button().tooltip_text(), L"Minimize");
    tooltip = bar.close_button().tooltip();
    ASSERT_NE(tooltip, nullptr);
    wchar_t class_name[32] = {};
    ::GetClassNameW(tooltip, class_name, 32);
    EXPECT_STREQ(class_name, TOOLTIPS_CLASSW);
    // A popup given a child window as owner is owned by its top-level window.
    EXPECT_EQ(::GetWindow(tooltip, GW_OWNER), dialog_);
    EXPECT_EQ(::SendMessageW(tooltip, TTM_GETTOOLCOUNT, 0, 0), 1);

    // Id 2 belongs to no button of the bar. It is IDCANCEL, which the dialog manager sends for the
    // Escape key, and it must close the dialog just as id 1 does.
    struct Case {
      int id;
      WPARAM command;
    } cases[] = {{1, SC_CLOSE}, {2, SC_CLOSE}, {3, SC_MINIMIZE}};
    for (const Case& c : cases) {
      MSG stale;
      // Empties the queue of earlier WM_SYSCOMMAND messages, so the one found below must come from
      // this case's click.
      while (::PeekMessageW(&stale, dialog_, WM_SYSCOMMAND, WM_SYSCOMMAND,
                            PM_REMOVE)) {
      }
      ::SendMessageW(bar.hwnd(), WM_COMMAND, MAKEWPARAM(c.id, BN_CLICKED), 0);
      MSG posted = {};
      // The command is posted to the dialog, not sent, so it can be read from the queue. PM_REMOVE
      // takes it out before anything dispatches it, and the dialog is neither closed nor
      // minimized.
      ASSERT_TRUE(::PeekMessageW(&posted, dialog_, WM_SYSCOMMAND, WM_SYSCOMMAND,
                                 PM_REMOVE))
          << c.id;
      EXPECT_EQ(posted.wParam, c.command) << c.id;
    }
    DestroyWindowIfAlive(bar.hwnd());
    // The tooltip is owned by the dialog, so destroying the bar's window leaves it alive. It goes
    // when the button object is destroyed at the end of this scope.
    EXPECT_TRUE(::IsWindow(tooltip));
  }
  // The button object takes its tooltip with it.
  EXPECT_FALSE(::IsWindow(tooltip));
}

TEST_F(OwnerDrawTest, CaptionButtonsPaintHoverAndGlyph) {
  test::ScopedLook look(Mode::kLight);
  CaptionBar bar;
  CreateCaptionBar(&bar, dialog_, Item(kMarker));
  CloseCaptionButton& close = bar.close_button();
  const RECT client = ClientRect(close.hwnd());
  Picture picture(client.right, client.bottom);
  // Filled by hand with what the draw routine is to work from, which allows drawing into the
  // picture without waiting for a WM_DRAWITEM.
  DRAWITEMSTRUCT item = {};
  item.CtlType = ODT_BUTTON;
  item.hwndItem = close.hwnd();
  item.hDC = picture.dc();
  item.rcItem = client;
  // The strokes of the X cross at the centre, so this pixel has the glyph colour with or without
  // hover.
  const int cx = client.right / 2, cy = client.bottom / 2;

  DrawCaptionButton(&close, item);
  EXPECT_EQ(Hex(picture.At(0, 0)), Hex(kParentColor));
  EXPECT_EQ(Hex(picture.At(cx, cy)), Hex(RGB(1, 87, 222)));

  ::SendMessageW(close.hwnd(), WM_MOUSEHOVER, 0, 0);
  ASSERT_TRUE(close.hovered());
  item.itemState = ODS_FOCUS;
  DrawCaptionButton(&close, item);
  // This point lies below the focus frame on row 0 and above the crossing, between the upper arms
  // of the X, so it shows the hover background. In a button 20 high it is row 3.
  EXPECT_EQ(Hex(picture.At(cx, 1 + client.bottom / 8)),
            Hex(RGB(233, 233, 233)));
  EXPECT_EQ(Hex(picture.At(cx, cy)), Hex(RGB(1, 87, 222)));
  // The focus frame runs along the edge.
  EXPECT_EQ(Hex(picture.At(cx, 0)), Hex(RGB(193, 193, 193)));
  ::SendMessageW(close.hwnd(), WM_MOUSELEAVE, 0, 0);
  EXPECT_FALSE(close.hovered());
}

TEST_F(OwnerDrawTest, DraggingNeedsTheLeftButtonAlone) {
  CaptionBar bar;
  CreateCaptionBar(&bar, dialog_, Item(kMarker));
  ::SetWindowPos(dialog_, nullptr, 100, 100, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::SetCursorPos(300, 300);
  POINT cursor = {};
  ::GetCursorPos(&cursor);
  // Placing the cursor can be refused or limited by the session, and the distances below hold only
  // from exactly 300, 300.
  if (cursor.x != 300 || cursor.y != 300)
    GTEST_SKIP() << "the cursor cannot be placed here";
  auto origin = [&] {
    RECT rect = {};
    ::GetWindowRect(dialog_, &rect);
    return POINT{rect.left, rect.top};
  };
  ::SendMessageW(bar.hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, 0);
  ::SetCursorPos(310, 305);
  ::SendMessageW(bar.hwnd(), WM_MOUSEMOVE, MK_LBUTTON, 0);
  // The cursor moved by 10 and 5, so the dialog goes from 100, 100 to 110, 105. The messages carry
  // zero coordinates, so the distance must come from the real cursor position.
  EXPECT_EQ(origin().x, 110);
  EXPECT_EQ(origin().y, 105);
  ::SetCursorPos(330, 325);
  ::SendMessageW(bar.hwnd(), WM_MOUSEMOVE, MK_LBUTTON | MK_SHIFT, 0);
  ::SendMessageW(bar.hwnd(), WM_MOUSEMOVE, MK_LBUTTON | MK_CONTROL, 0);
  // The cursor is now 20 further along both axes, but a move with Shift or Control held must not
  // drag the dialog.
  EXPECT_EQ(origin().x, 110);
  EXPECT_EQ(origin().y, 105);
  ::SendMessageW(bar.hwnd(), WM_LBUTTONUP, 0, 0);
  ::SetCursorPos(350, 345);
  ::SendMessageW(bar.hwnd(), WM_MOUSEMOVE, MK_LBUTTON, 0);
  // Releasing the button ended the drag, so a later move does nothing even though it reports the
  // left button as down.
  EXPECT_EQ(origin().x, 110);
  EXPECT_EQ(origin().y, 105);
}

TEST_F(OwnerDrawTest, ACaptionBarNeedsADialogWithoutFrame) {
  OwnerDrawDialog framed;
  HWND window = CreateDialogFromResource(&framed, kFramedDialog, nullptr);
  // Without this check a failed creation could end the process for another reason than the
  // dialog's frame.
  ASSERT_NE(window, nullptr);
  CaptionBar bar;
  EXPECT_CHECK_DEATH(
      CreateCaptionBar(&bar, window, ::GetDlgItem(window, 1001)));
  ::DestroyWindow(window);
}

class UnnamedButton : public CaptionButton {
 public:
  UnnamedButton() : CaptionButton(L"") {}
  // The base class leaves this method pure, so some override is needed to create an object. The
  // test is about creating the button, not about its glyph.
  HRGN GetButtonRegion(int, int) const override { return nullptr; }
};

TEST_F(OwnerDrawTest, ACaptionButtonNeedsATooltipText) {
  UnnamedButton button;
  EXPECT_CHECK_DEATH(
      CreateCaptionButton(&button, dialog_, RECT{0, 0, 20, 20}, 7));
}

bool In(HRGN region, int x, int y) {
  return ::PtInRegion(region, x, y) != FALSE;
}

TEST(CaptionGlyphTest, CloseIsAnXAndMinimizeABar) {
  // Not attached to a window: 96 DPI, so the stroke is 2 pixels.
  CloseCaptionButton close;
  // The caller owns the returned region and must delete it, as each use below does.
  HRGN x = close.GetButtonRegion(12, 12);
  ASSERT_NE(x, nullptr);
  // These points lie on the two diagonals of the box; 3, 8 is on the one from lower left to upper
  // right, where x and y add up to 11. The points expected outside are the middles of the four
  // sides.
  for (POINT p : {POINT{0, 0}, POINT{11, 11}, POINT{6, 6}, POINT{0, 11},
                  POINT{11, 0}, POINT{3, 8}}) {
    EXPECT_TRUE(In(x, p.x, p.y)) << p.x << "," << p.y;
  }
  for (POINT p : {POINT{6, 0}, POINT{0, 6}, POINT{11, 6}, POINT{6, 11}}) {
    EXPECT_FALSE(In(x, p.x, p.y)) << p.x << "," << p.y;
  }
  ::DeleteObject(x);
  // A wide box centres the X across it.
  HRGN wide = close.GetButtonRegion(20, 12);
  // The X keeps the square of the shorter side, 12, and starts at (20 - 12) / 2 = 4. So 4, 0 is
  // its corner, and 0, 0 is in the empty margin.
  EXPECT_TRUE(In(wide, 4, 0));
  EXPECT_FALSE(In(wide, 0, 0));
  ::DeleteObject(wide);

  MinimizeCaptionButton minimize;
  HRGN bar = minimize.GetButtonRegion(10, 9);
  ASSERT_NE(bar, nullptr);
  // A stroke of 2 pixels in a height of 9 starts at row (9 - 2) / 2 = 3, rounded down. Rows 3 and
  // 4 are filled across the whole width, and rows 2 and 5 stay empty.
  EXPECT_TRUE(In(bar, 0, 3));
  EXPECT_TRUE(In(bar, 9, 4));
  EXPECT_FALSE(In(bar, 0, 2));
  EXPECT_FALSE(In(bar, 0, 5));
  ::DeleteObject(bar);

  // Covers zero and negative sizes and 32768, one above the largest accepted side. One bad side is
  // enough for a null region, even when the other is valid.
  for (auto [w, h] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{32768, 5},
                      std::pair{5, -1}}) {
    EXPECT_EQ(close.GetButtonRegion(w, h), nullptr) << w << "x" << h;
    EXPECT_EQ(minimize.GetButtonRegion(w, h), nullptr) << w << "x" << h;
  }
}

}  // namespace
}  // namespace updater::ui
