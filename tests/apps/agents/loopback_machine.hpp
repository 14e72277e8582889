#pragma once
// The dial settings of the loopback sshd's test login, its host key pinned.

#include "apps/agents/remote/manager.hpp"
#include "apps/agents/sshd.hpp"

namespace testsupport {

inline agents::remote::MachineConfig LoopbackMachine(const Sshd& sshd, bool helper = false, bool auto_install = false) {
  agents::remote::MachineConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = sshd.Port();
  cfg.User = sshd.Login();
  cfg.PrivateKey = sshd.ClientKey();
  cfg.KnownFingerprint = sshd.HostFingerprint();
  cfg.HelperEnabled = helper;
  cfg.AutoInstall = auto_install;
  return cfg;
}

}  // namespace testsupport
