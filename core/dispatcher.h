// execute: carries out one command of the UI shell and returns its answer.
#pragma once

#include "core/host.h"
#include "core/ipc.h"

namespace kelto::core {

ipcResp execute(desktopHost& host, const ipcCmd& cmd);

}  // namespace kelto::core
