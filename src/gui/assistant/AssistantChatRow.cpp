// The row interface's meta-object lives with this file.
#include "gui/assistant/AssistantChatRow.hpp"
