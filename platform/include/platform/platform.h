// The operating-system layer of the system: every OS call goes through these headers.
#pragma once

#include "platform/admin.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/process.h"
#include "platform/still_image.h"
#include "platform/sync.h"
#include "platform/thread.h"
