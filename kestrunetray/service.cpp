#include "kestrunetray/service.h"

#include "kestrunetray/config.h"

namespace kestrune::app {

base::Error syncStartSetting(const ServicePlatform& p, const Settings& s) {
  auto automatic = startsAutomatically(p);
  if (!automatic) return automatic.error();
  if (s.StartWithWindows == *automatic) return {};
  Settings updated = s;
  updated.StartWithWindows = *automatic;
  return saveSettings(updated);
}

}  // namespace kestrune::app
