// Moved: allocation_fault.h.
#pragma once
#include "allocation_fault.h"
