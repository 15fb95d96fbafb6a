// CServerSettingsGroup: the settings scalars of the application-server
// monitors (server, port, sample interval, user name, password). One source,
// compiled into each monitor's own namespace like http_sock.
//
// Every committed change hands the whole set to the module's
// RecalibratePoller, which polls at once with the new settings.
#pragma once

#ifndef HTTPSOCK_NAMESPACE
#error "define HTTPSOCK_NAMESPACE to the module's namespace"
#endif

#include <kx/configurator.h>
#include <melis/group.h>

#include <string>

namespace HTTPSOCK_NAMESPACE {

// Defined by each module's poller.
void RecalibratePoller(int sampleInterval, const char* server, int port, const char* user, const char* password);

class CServerSettingsGroup : public melis::IMelisScalarGroup {
public:
    CServerSettingsGroup();
    ~CServerSettingsGroup() override;
    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    int SampleInterval() const { return m_sampleinterval; }

private:
    static int ApplyTimer(uint32_t id, uint32_t now, void* user);
    void Recalibrate();

    uint32_t m_applyTimer = 0;   // a pending recalibration after the request
    std::string m_server = "localhost";
    int m_port = 80;
    int m_sampleinterval = 60;
    std::string m_username;
    std::string m_password;
};

// The configurator that saves the group's scalars under oid (the group's
// base), created and not yet committed; null when it cannot be created.
tessaro::IConfigurator* CreateSettingsConfigurator(const char* name, const char* description, const char* oid);

}  // namespace HTTPSOCK_NAMESPACE
