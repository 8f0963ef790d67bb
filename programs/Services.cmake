# The libraries of the services that programs/Services.h installs, linked by both programs.
set(NIMBO_PROGRAM_SERVICES tessel_server tessel_database tessel_web tessel_rest tessel_wechat)
