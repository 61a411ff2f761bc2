#pragma once

#include "dialogs.h"
