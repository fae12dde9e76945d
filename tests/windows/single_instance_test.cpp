// The single-instance objects grant the user alone, whatever the rights of the copy that made them,
// with a medium label, so that a normal start opens what a copy run as administrator made. Wine
// enforces no integrity levels: the objects' security is read back instead.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "single_instance.hpp"
#include "windows_test_support.hpp"

namespace tolvera::wintest {
namespace {

std::vector<unsigned char> userSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    win::UniqueHandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    return std::vector<unsigned char>(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + GetLengthSid(sid));
}

TEST(SingleInstance, TheLockAndTheSignalGrantTheUserAloneAndCarryAMediumLabel) {
    auto instance = win32shell::SingleInstance::acquire("tolvera.test.security." + std::to_string(GetCurrentProcessId()));
    ASSERT_TRUE(instance) << instance.error().text;
    auto user = userSid();
    ASSERT_FALSE(user.empty());
    struct Object {
        const char* name;
        HANDLE handle;
        ACCESS_MASK all;  // what the user must be able to open it for (creating an existing one asks it)
    };
    const std::vector<Object> objects = {
        {"lock", instance->lockHandle(), MUTEX_ALL_ACCESS},
        {"signal", instance->readyHandle(), EVENT_ALL_ACCESS},
    };
    for (const auto& o : objects) {
        SCOPED_TRACE(o.name);
        PACL dacl = nullptr, sacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_EQ(GetSecurityInfo(o.handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, &sacl, &sd),
                  DWORD(ERROR_SUCCESS));
        ASSERT_NE(dacl, nullptr) << "no access list: everyone may open it";
        ASSERT_EQ(dacl->AceCount, 1);
        ACE_HEADER* header = nullptr;
        ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&header)));
        ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        EXPECT_TRUE(EqualSid(&allowed->SidStart, user.data())) << "granted to someone other than the user";
        EXPECT_TRUE((allowed->Mask & GENERIC_ALL) || (allowed->Mask & o.all) == o.all) << std::hex << allowed->Mask;

        ASSERT_NE(sacl, nullptr) << "no label";
        bool medium = false;
        for (DWORD i = 0; i < sacl->AceCount; ++i) {
            ACE_HEADER* ace = nullptr;
            if (!GetAce(sacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
            auto* label = reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
            PSID sid = &label->SidStart;
            medium = *GetSidSubAuthority(sid, 0) == SECURITY_MANDATORY_MEDIUM_RID &&
                     (label->Mask & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP);
        }
        EXPECT_TRUE(medium);
        LocalFree(sd);
    }
}

}  // namespace
}  // namespace tolvera::wintest
