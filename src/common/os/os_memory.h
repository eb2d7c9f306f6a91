// Operating-system tier of the memory services: the C heap, memset and memcpy.
#pragma once
#include "common/types.h"

int QkOsMemoryInit();
int QkOsMemoryAllocate(void** block, u32 size);
int QkOsMemoryAllocatePhysical(void** block, u32 size, u32* physical);
int QkOsMemoryFree(void* block);
int QkOsMemoryFreePhysical(void* block);
int QkOsMemorySet(void* destination, u8 value, u32 length);
int QkOsMemoryCopy(void* destination, const void* source, u32 length);
int QkOsMemoryClear(void* destination, u32 length);
