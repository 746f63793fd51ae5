// The HTML page of the WebView2 progress window and the script calls through
// which native code drives it.
#ifndef BRISEL_UPDATER_WIN_UI_WEBVIEW_PAGE_H_
#define BRISEL_UPDATER_WIN_UI_WEBVIEW_PAGE_H_

#include <string>
#include <string_view>

namespace updater::ui {

// The whole page, loaded with NavigateToString. It posts "ui_ready" once its
// DOM is loaded and "cancel_installation" when its button is clicked, and
// defines the global function updateUI(status, pos, isMarquee).
extern const wchar_t kWebViewPageHtml[];

// `text` as a double-quoted JavaScript string literal that evaluates back to
// `text`: quotes, backslashes, line and paragraph separators, NUL and every
// other control character are escaped, so nothing in `text` can end the
// literal or change the script around it. "<" and ">" are escaped too, so the
// literal is also safe inside a script element.
std::wstring ToJavaScriptStringLiteral(std::wstring_view text);

// One call of the page's updateUI with the escaped status, the position as
// a decimal integer and the marquee flag as true or false.
std::wstring MakeUpdateUiScript(std::wstring_view status,
                                int position,
                                bool marquee);

}  // namespace updater::ui

#endif  // BRISEL_UPDATER_WIN_UI_WEBVIEW_PAGE_H_
