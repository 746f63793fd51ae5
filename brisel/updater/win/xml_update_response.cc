/*
 * Turns the XML text of an update response into an XmlUpdateResponse by walking its MSXML document
 * from the root down. Each handler reads the attributes of its element and passes a table of the
 * child names it knows to ParseChildElements, which sends each child element through ParseElement
 * to its handler. HandleApp appends an application before it descends, and the handlers below it
 * write to the last one in the list. A false from a handler travels up through all levels and
 * discards the whole result, while elements missing from the table are skipped with everything
 * inside them.
 */
#include "brisel/updater/win/xml_update_response.h"

#include <windows.h>

#include <msxml2.h>
#include <objbase.h>
#include <wrl/client.h>

#include <map>
#include <string_view>

#include "base/check.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_variant.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// DOMDocument30, the MSXML 3 document.
constexpr CLSID kClsidDomDocument30 = {
    0xf5078f32,
    0xc551,
    0x11d3,
    {0x89, 0xb9, 0x00, 0x00, 0xf8, 0x1f, 0xe2, 0x21}};
constexpr IID kIidXmlDomDocument = {
    0x2933bf81,
    0x7b36,
    0x11d2,
    {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};
constexpr DWORD kDocumentClassContext =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
    CLSCTX_REMOTE_SERVER;

// Compared as text, so "3" or "3.1" is refused as well.
constexpr char kProtocolVersion[] = "3.0";

using ElementHandler = bool (*)(IXMLDOMNode* element,
                                XmlUpdateResponse& response);
// One level of the document: the elements it knows, by base name.
using ElementHandlers = std::map<std::wstring, ElementHandler>;

// Gives lower-case hex without padding: E_FAIL reads 0x80004005. S_OK reads 0x0, which appears in
// the log when a call succeeded but returned no object.
std::string HResultText(HRESULT hr) {
  return logging::ToLogText("0x", std::hex, static_cast<unsigned long>(hr));
}

// DOM strings end at their first NUL here.
std::string ToUtf8(BSTR text) {
  // A null BSTR is a legal empty string, but a view must not be built from a null pointer.
  return text ? base::ConvertWideToUTF8(std::wstring_view(text))
              : std::string();
}

// None when the element has no such attribute or its value cannot be had.
std::optional<std::string> ReadAttribute(IXMLDOMNode* element,
                                         const wchar_t* name) {
  ComPtr<IXMLDOMNamedNodeMap> attributes;
  if (FAILED(element->get_attributes(&attributes)) || !attributes)
    return std::nullopt;
  const base::win::OwnedBstr attribute_name =
      base::win::AllocBstrFromWide(name);
  ComPtr<IXMLDOMNode> attribute;
  // A missing attribute is no failure to MSXML: the call returns S_FALSE and a null node, so the
  // pointer needs its own test. An attribute that is present but empty goes on and yields an empty
  // string, not none.
  if (FAILED(attributes->getNamedItem(attribute_name.Get(), &attribute)) ||
      !attribute) {
    return std::nullopt;
  }
  VARIANT raw;
  ::VariantInit(&raw);
  if (FAILED(attribute->get_nodeValue(&raw)))
    return std::nullopt;
  base::win::OwnedVariant value;
  value.Assign(raw);
  if (value.type() != VT_BSTR)
    return std::nullopt;
  return ToUtf8(value.Get().bstrVal);
}

// Looks the element up by its name without namespace prefix, so x:app is treated as app. Case
// matters.
bool ParseElement(IXMLDOMNode* element,
                  const ElementHandlers& handlers,
                  XmlUpdateResponse& response) {
  BSTR raw_name = nullptr;
  const HRESULT hr = element->get_baseName(&raw_name);
  // Takes ownership before the result is checked, so the string is freed on each way out.
  const base::win::OwnedBstr name(raw_name);
  if (FAILED(hr)) {
    VLOG(1) << "Failed to get name for a DOM element.";
    return false;
  }
  const auto handler =
      handlers.find(raw_name ? std::wstring(raw_name, ::SysStringLen(raw_name))
                             : std::wstring());
  // An unknown element counts as success, and its children are never visited.
  if (handler == handlers.end())
    return true;
  return handler->second(element, response);
}

// Visits the children in document order and stops at the first failure. What earlier children
// wrote stays in the response; ParseXmlUpdateResponse throws it away.
bool ParseChildElements(IXMLDOMNode* element,
                        const ElementHandlers& handlers,
                        XmlUpdateResponse& response) {
  ComPtr<IXMLDOMNodeList> children;
  HRESULT hr = element->get_childNodes(&children);
  if (FAILED(hr) || !children) {
    VLOG(1) << "Failed to get child elements: " << HResultText(hr);
    return false;
  }
  long length = 0;
  hr = children->get_length(&length);
  if (FAILED(hr)) {
    VLOG(1) << "Failed to get the number of child elements: "
            << HResultText(hr);
    return false;
  }
  for (long i = 0; i < length; ++i) {
    ComPtr<IXMLDOMNode> child;
    hr = children->get_item(i, &child);
    if (FAILED(hr) || !child) {
      VLOG(1) << "Failed to get " << i
              << "-th child element: " << HResultText(hr);
      return false;
    }
    DOMNodeType type = NODE_INVALID;
    hr = child->get_nodeType(&type);
    if (FAILED(hr)) {
      VLOG(1) << "Failed to get " << i
              << "-th child element type: " << HResultText(hr);
      return false;
    }
    // The list also holds text, such as the white space between tags, and comments; those are
    // passed over.
    if (type == NODE_ELEMENT && !ParseElement(child.Get(), handlers, response))
      return false;
  }
  return true;
}

// Only handlers reached through HandleApp call this, so the list has an entry by then; an empty
// one ends the process. The reference holds only until the next application is appended, which may
// move the list.
XmlApp& CurrentApp(XmlUpdateResponse& response) {
  CHECK(!response.apps.empty());
  return response.apps.back();
}

bool HandleAction(IXMLDOMNode* element, XmlUpdateResponse& response) {
  const std::optional<std::string> event = ReadAttribute(element, L"event");
  if (!event) {
    VLOG(1) << "Missing `event` attribute in <action>";
    return false;
  }
  if (*event == "install") {
    XmlApp& app = CurrentApp(response);
    // The first install action wins.
    if (!app.run.empty())
      return true;
    const std::optional<std::string> run = ReadAttribute(element, L"run");
    if (!run || run->empty()) {
      VLOG(1) << "Missing `run` attribute in <action>";
      return false;
    }
    app.run = *run;
    // Arguments are optional; without the attribute the field stays empty.
    if (std::optional<std::string> arguments =
            ReadAttribute(element, L"arguments")) {
      app.arguments = std::move(*arguments);
    }
    return true;
  }
  // Accepted, but nothing is kept of it. Other events fail the whole parse.
  if (*event == "postinstall")
    return true;
  VLOG(1) << "Unsupported `event` type in <action>:" << *event;
  return false;
}

bool HandleActions(IXMLDOMNode* element, XmlUpdateResponse& response) {
  return ParseChildElements(element, {{L"action", &HandleAction}}, response);
}

bool HandleManifest(IXMLDOMNode* element, XmlUpdateResponse& response) {
  if (std::optional<std::string> version = ReadAttribute(element, L"version")) {
    // An invalid or missing version is no error: for "abc" manifest_version stays as it was and
    // the actions are still read.
    if (base::Version(*version).IsValid())
      CurrentApp(response).manifest_version = std::move(*version);
  }
  return ParseChildElements(element, {{L"actions", &HandleActions}}, response);
}

bool HandleUpdateCheck(IXMLDOMNode* element, XmlUpdateResponse& response) {
  return ParseChildElements(element, {{L"manifest", &HandleManifest}},
                            response);
}

// The index is required, the text may be empty. Entries keep the document's order, and a repeated
// index is stored again.
bool HandleData(IXMLDOMNode* element, XmlUpdateResponse& response) {
  std::optional<std::string> index = ReadAttribute(element, L"index");
  if (!index) {
    VLOG(1) << "Missing `index` attribute in <data>";
    return false;
  }
  BSTR raw_text = nullptr;
  const HRESULT hr = element->get_text(&raw_text);
  const base::win::OwnedBstr text(raw_text);
  if (FAILED(hr)) {
    VLOG(1) << "Failed to get text from <data>: " << HResultText(hr);
    return false;
  }
  CurrentApp(response).data.push_back({std::move(*index), ToUtf8(raw_text)});
  return true;
}

bool HandleApp(IXMLDOMNode* element, XmlUpdateResponse& response) {
  std::optional<std::string> app_id = ReadAttribute(element, L"appid");
  if (!app_id) {
    VLOG(1) << "Missing `appid` attribute in <app>";
    return false;
  }
  // Must come before the children are parsed, because their handlers write to the last
  // application.
  response.apps.push_back({.app_id = std::move(*app_id)});
  return ParseChildElements(
      element, {{L"data", &HandleData}, {L"updatecheck", &HandleUpdateCheck}},
      response);
}

bool HandleSystemRequirements(IXMLDOMNode* element,
                              XmlUpdateResponse& response) {
  SystemRequirements& requirements = response.system_requirements;
  for (const auto& [name, field] :
       {std::pair{L"platform", &requirements.platform},
        std::pair{L"arch", &requirements.arch},
        std::pair{L"min_os_version", &requirements.min_os_version}}) {
    // An absent attribute leaves its field alone, so a second such element replaces just the
    // fields it names.
    if (std::optional<std::string> value = ReadAttribute(element, name))
      *field = std::move(*value);
  }
  return true;
}

bool HandleResponse(IXMLDOMNode* element, XmlUpdateResponse& response) {
  // A missing attribute becomes an empty string and fails the same comparison as a wrong version.
  const std::string protocol =
      ReadAttribute(element, L"protocol").value_or(std::string());
  if (protocol != kProtocolVersion) {
    VLOG(1) << "Unsupported protocol version:" << protocol;
    return false;
  }
  return ParseChildElements(
      element,
      {{L"app", &HandleApp},
       {L"systemrequirements", &HandleSystemRequirements}},
      response);
}

}  // namespace

std::optional<XmlUpdateResponse> ParseXmlUpdateResponse(
    const std::string& xml) {
  ComPtr<IXMLDOMDocument> document;
  HRESULT hr =
      ::CoCreateInstance(kClsidDomDocument30, nullptr, kDocumentClassContext,
                         kIidXmlDomDocument, &document);
  if (FAILED(hr)) {
    VLOG(1) << "IXMLDOMDocument.CoCreateInstance failed: " << HResultText(hr);
    return std::nullopt;
  }
  // Set before loadXML because it governs how the document is loaded: external definitions are not
  // resolved.
  hr = document->put_resolveExternals(VARIANT_FALSE);
  if (FAILED(hr)) {
    VLOG(1) << "IXMLDOMDocument.put_resolveExternals failed: "
            << HResultText(hr);
    return std::nullopt;
  }
  const std::wstring wide = base::ConvertUTF8ToWide(xml);
  const base::win::OwnedBstr text =
      base::win::AllocBstrFromWide(std::wstring_view(wide.c_str()));
  // Going through c_str() ends the text at its first NUL, as ToUtf8 does for strings coming back.
  VARIANT_BOOL loaded = VARIANT_FALSE;
  hr = document->loadXML(text.Get(), &loaded);
  if (FAILED(hr)) {
    VLOG(1) << "Load manifest failed: " << HResultText(hr);
    return std::nullopt;
  }
  ComPtr<IXMLDOMElement> root;
  hr = document->get_documentElement(&root);
  // This also catches malformed text: loadXML then returns S_FALSE, which FAILED does not see, but
  // the document is left without a root element.
  if (FAILED(hr) || !root) {
    VLOG(1) << "Load manifest failed: " << HResultText(hr);
    return std::nullopt;
  }
  // Filled locally and returned only after the whole walk succeeded, so a caller never gets a
  // half-read response.
  XmlUpdateResponse response;
  if (!ParseElement(root.Get(), {{L"response", &HandleResponse}}, response))
    return std::nullopt;
  return response;
}

}  // namespace updater
