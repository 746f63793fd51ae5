/*
 * Turns a ProtocolRequest into nested base::Value dictionaries and writes them as JSON text in one
 * step at the end. Serialize fills the request object, using HwDict and OsDict for its fixed parts
 * and AppDict for each app; AppDict calls UpdateCheckDict and PingDict when the app has those
 * parts. Setting a key again replaces its value, so the order of the Set calls decides which value
 * wins, not where a key appears in the text. Nothing is kept between calls, but the process
 * command line is read for each request.
 */
#include "components/update_client/protocol_serializer_json.h"

#include <utility>

#include "base/check_op.h"
#include "base/command_line.h"
#include "base/json/json_writer.h"
#include "base/values.h"
#include "components/update_client/protocol_request.h"

namespace update_client {
namespace {

// Nesting limit for the JSON writer. The levels built here are few and fixed; only event objects,
// copied whole from the caller, can go deep enough to exceed it, and Serialize then returns an
// empty string.
constexpr size_t kMaxDepth = 200;

std::string AcceptFormat() {
  // Current() needs a command line that has been set up, so HasCurrent() is asked first; a process
  // without one offers the full list.
  const base::CommandLine* command_line =
      base::CommandLine::HasCurrent() ? base::CommandLine::Current() : nullptr;
  if (command_line &&
      command_line->HasSwitch(kSwitchComponentUpdaterCompatProtocols)) {
    return "crx3,download,puff,run";
  }
  return "crx3,download,puff,run,xz,zucc";
}

// An empty value leaves the dictionary as it is: it does not remove a key set earlier.
void SetIfNotEmpty(base::Value::Dict& dict,
                   std::string_view key,
                   const std::string& value) {
  if (!value.empty()) {
    dict.Set(key, value);
  }
}

// Each flag is written even when false, unlike those of the update check.
base::Value::Dict HwDict(const ProtocolHw& hw) {
  base::Value::Dict dict;
  dict.Set("physmemory", hw.physical_memory_gb);
  dict.Set("sse", hw.sse);
  dict.Set("sse2", hw.sse2);
  dict.Set("sse3", hw.sse3);
  dict.Set("sse41", hw.sse41);
  dict.Set("sse42", hw.sse42);
  dict.Set("ssse3", hw.ssse3);
  dict.Set("avx", hw.avx);
  return dict;
}

base::Value::Dict OsDict(const ProtocolOs& os) {
  base::Value::Dict dict;
  dict.Set("platform", os.platform);
  dict.Set("arch", os.arch);
  SetIfNotEmpty(dict, "version", os.version);
  return dict;
}

// False values are never sent, so an all-default check is "{}".
base::Value::Dict UpdateCheckDict(const ProtocolUpdateCheck& update_check) {
  base::Value::Dict dict;
  if (update_check.is_update_disabled) {
    dict.Set("updatedisabled", true);
  }
  if (update_check.rollback_allowed) {
    dict.Set("rollback_allowed", true);
  }
  SetIfNotEmpty(dict, "_zel_delay", update_check.zel_delay);
  if (update_check.same_version_update_allowed) {
    dict.Set("sameversionupdate", true);
  }
  SetIfNotEmpty(dict, "targetversionprefix",
                update_check.target_version_prefix);
  return dict;
}

// Dates win over day counts: with date_last_active 6000 and days_since_last_active -2, only "ad"
// is written. The activity part may be missing, but either "rd" or "r" is always there, so the
// ping is never empty.
base::Value::Dict PingDict(const ProtocolPing& ping) {
  base::Value::Dict dict;
  SetIfNotEmpty(dict, "ping_freshness", ping.ping_freshness);
  if (ping.date_last_active) {
    dict.Set("ad", *ping.date_last_active);
  } else if (ping.days_since_last_active) {
    dict.Set("a", *ping.days_since_last_active);
  }
  if (ping.date_last_roll_call) {
    dict.Set("rd", *ping.date_last_roll_call);
  } else {
    dict.Set("r", ping.days_since_last_roll_call);
  }
  return dict;
}

base::Value::Dict AppDict(const ProtocolApp& app) {
  base::Value::Dict dict;
  dict.Set("appid", app.app_id);
  dict.Set("version", app.version);
  SetIfNotEmpty(dict, "ap", app.ap);
  SetIfNotEmpty(dict, "brand", app.brand);
  SetIfNotEmpty(dict, "lang", app.lang);
  // -2 is the one value that is left out; -1 and 0 are sent.
  if (app.install_date != -2) {
    dict.Set("installdate", app.install_date);
  }
  SetIfNotEmpty(dict, "iid", app.install_id);
  SetIfNotEmpty(dict, "installsource", app.install_source);
  SetIfNotEmpty(dict, "installedby", app.installed_by);
  SetIfNotEmpty(dict, "release_channel", app.release_channel);
  SetIfNotEmpty(dict, "cohort", app.cohort);
  SetIfNotEmpty(dict, "cohortname", app.cohort_name);
  SetIfNotEmpty(dict, "cohorthint", app.cohort_hint);
  // Tests whether a value is present, so an explicit false is sent.
  if (app.enabled) {
    dict.Set("enabled", *app.enabled);
  }
  if (!app.cached_hashes.empty()) {
    base::Value::List cached;
    for (const std::string& hash : app.cached_hashes) {
      cached.Append(base::Value::Dict().Set("sha256", hash));
    }
    dict.Set("cached_items", std::move(cached));
  }
  if (app.disabled_reasons && !app.disabled_reasons->empty()) {
    base::Value::List disabled;
    for (int32_t reason : *app.disabled_reasons) {
      disabled.Append(base::Value::Dict().Set("reason", reason));
    }
    dict.Set("disabled", std::move(disabled));
  }
  // Set after the keys above and before those below: an attribute named like
  // an earlier key replaces it, a later key replaces the attribute.
  for (const auto& [name, value] : app.installer_attributes) {
    dict.Set(name, value);
  }
  // A present but default update check still sends "{}". Without one, an installer attribute named
  // "updatecheck" stays.
  if (app.update_check) {
    dict.Set("updatecheck", UpdateCheckDict(*app.update_check));
  }
  if (!app.data.empty()) {
    base::Value::List data;
    for (const ProtocolData& item : app.data) {
      base::Value::Dict entry;
      entry.Set("name", item.name);
      // For other names install_data_index is dropped.
      if (item.name == "install") {
        entry.Set("index", item.install_data_index);
      }
      data.Append(std::move(entry));
    }
    dict.Set("data", std::move(data));
  }
  if (app.ping) {
    dict.Set("ping", PingDict(*app.ping));
  }
  // A present but empty list sends "events":[], whereas an empty reason list above sends nothing.
  if (app.events) {
    base::Value::List events;
    for (const base::Value::Dict& event : *app.events) {
      CHECK_GT(event.size(), 0u);
      // The request is const and a Dict has no implicit copy, hence the clone.
      events.Append(event.Clone());
    }
    dict.Set("events", std::move(events));
  }
  return dict;
}

}  // namespace

std::string ProtocolSerializerJson::Serialize(
    const ProtocolRequest& request) const {
  base::Value::Dict dict;
  dict.Set("protocol", request.protocol_version);
  dict.Set("ismachine", request.is_machine);
  dict.Set("dedup", "cr");
  dict.Set("acceptformat", AcceptFormat());
  // Between the first four keys and the rest: an attribute may replace one
  // of those four, while every later key replaces an attribute of its name.
  for (const auto& [name, value] : request.additional_attributes) {
    dict.Set(name, value);
  }
  dict.Set("sessionid", request.session_id);
  dict.Set("requestid", request.request_id);
  dict.Set("@updater", request.updater_name);
  dict.Set("prodversion", request.prod_version);
  dict.Set("updaterversion", request.updater_version);
  dict.Set("@os", request.operating_system);
  dict.Set("arch", request.arch);
  // When one of these optional fields is not set, an additional attribute of the same name stays
  // in place.
  SetIfNotEmpty(dict, "updaterchannel", request.updater_channel);
  SetIfNotEmpty(dict, "prodchannel", request.prod_channel);
  SetIfNotEmpty(dict, "dlpref", request.download_preference);
  if (request.domain_joined) {
    dict.Set("domainjoined", *request.domain_joined);
  }
  dict.Set("hw", HwDict(request.hw));
  dict.Set("os", OsDict(request.os));
  if (!request.apps.empty()) {
    base::Value::List apps;
    for (const ProtocolApp& app : request.apps) {
      apps.Append(AppDict(app));
    }
    dict.Set("apps", std::move(apps));
  }

  base::Value::Dict top;
  top.Set("request", std::move(dict));
  std::string text;
  if (!base::JsonWriter::Write(top, base::kJsonWriteIntegralDoublesAsIntegers,
                               &text, kMaxDepth)) {
    // A failed write hands out no partial text: the caller sees only the empty string.
    return std::string();
  }
  return text;
}

}  // namespace update_client
