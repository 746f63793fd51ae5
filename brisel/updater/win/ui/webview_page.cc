/*
 * Holds the progress page and builds the script text that updates it. Data goes from native code
 * to the page as a call of updateUI, whose status text first passes through the string escaper; in
 * the other direction the page posts short fixed strings. The function name, its argument order
 * and those strings must match between the page, the script builder and the window code that
 * handles the messages.
 */
#include "brisel/updater/win/ui/webview_page.h"

namespace updater::ui {

// updateUI has to stay global, since scripts run from native code call it by name. It sets the
// status through textContent, so markup in a status shows as plain text. While the marquee class
// is on, its !important width of 30% overrides the inline width set from pos. A pos of 100 or more
// hides the cancel button, and no later call shows it again. A click disables the button, so the
// page posts a single cancel request.
const wchar_t kWebViewPageHtml[] = LR"page(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>Varnel Updater</title>
  <style>
    body {
      font-family: 'Segoe UI', Tahoma, Geneva, Verdana, sans-serif;
      background-color: #ffffff;
      color: #333333;
      display: flex;
      flex-direction: column;
      align-items: center;
      justify-content: center;
      height: 100vh;
      margin: 0;
      overflow: hidden;
    }
    .container {
      width: 80%;
      max-width: 400px;
      text-align: center;
    }
    #status-text {
      margin-bottom: 20px;
      font-size: 16px;
      font-weight: 500;
    }
    .progress-bar-container {
      width: 100%;
      height: 8px;
      background-color: #e0e0e0;
      border-radius: 4px;
      overflow: hidden;
      margin-bottom: 20px;
    }
    .progress-bar-fill {
      height: 100%;
      width: 0%;
      background-color: #1a73e8;
      transition: width 0.3s ease;
    }
    button {
      padding: 8px 16px;
      background-color: #ffffff;
      border: 1px solid #dadce0;
      border-radius: 4px;
      cursor: pointer;
      font-size: 14px;
      color: #1a73e8;
      font-weight: 500;
    }
    button:hover {
      background-color: #f8f9fa;
    }
    .marquee {
      animation: marquee 2s infinite linear;
      width: 30% !important;
    }
    @keyframes marquee {
      from { margin-left: -30%; }
      to { margin-left: 100%; }
    }
  </style>
</head>
<body>
  <div class="container">
    <div id="status-text">Initializing...</div>
    <div class="progress-bar-container">
      <div id="progress-bar" class="progress-bar-fill"></div>
    </div>
    <button id="cancel-btn">Cancel</button>
  </div>
  <script>
    function hostObject() {
      return window.chrome && window.chrome.webview;
    }

    document.addEventListener('DOMContentLoaded', function () {
      if (hostObject()) {
        window.chrome.webview.postMessage('ui_ready');
      } else {
        console.warn('WebView2 API not found!');
      }
    });

    document.getElementById('cancel-btn').addEventListener('click', function () {
      if (hostObject()) {
        window.chrome.webview.postMessage('cancel_installation');
        document.getElementById('status-text').textContent = 'Cancelling...';
        document.getElementById('cancel-btn').disabled = true;
      }
    });

    function updateUI(status, pos, isMarquee) {
      document.getElementById('status-text').textContent = status;
      var bar = document.getElementById('progress-bar');
      bar.style.width = pos + '%';
      if (isMarquee) {
        bar.classList.add('marquee');
      } else {
        bar.classList.remove('marquee');
      }
      if (pos >= 100) {
        document.getElementById('cancel-btn').style.display = 'none';
      }
    }
  </script>
</body>
</html>
)page";

// Works on one UTF-16 unit at a time, so surrogate pairs pass through unchanged as two units. The
// reserved size covers the text and its two quotes; each escape makes the string longer than that,
// and it then grows as needed.
std::wstring ToJavaScriptStringLiteral(std::wstring_view text) {
  std::wstring literal;
  literal.reserve(text.size() + 2);
  literal.push_back(L'"');
  for (const wchar_t c : text) {
    switch (c) {
      case L'"':
        literal += L"\\\"";
        break;
      case L'\'':
        literal += L"\\'";
        break;
      case L'\\':
        literal += L"\\\\";
        break;
      case L'\n':
        literal += L"\\n";
        break;
      case L'\r':
        literal += L"\\r";
        break;
      case L'\t':
        literal += L"\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F || c == 0x2028 || c == 0x2029 ||
            c == L'<' || c == L'>') {
          static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
          literal += L"\\u";
          for (int shift = 12; shift >= 0; shift -= 4)
            literal.push_back(kHex[(c >> shift) & 0xF]);
        } else {
          literal.push_back(c);
        }
    }
  }
  literal.push_back(L'"');
  return literal;
}

// A status of Hi with position 0 and marquee true gives updateUI("Hi", 0, true); as the script.
// The position is not clamped here.
std::wstring MakeUpdateUiScript(std::wstring_view status,
                                int position,
                                bool marquee) {
  return L"updateUI(" + ToJavaScriptStringLiteral(status) + L", " +
         std::to_wstring(position) + L", " + (marquee ? L"true" : L"false") +
         L");";
}

}  // namespace updater::ui
