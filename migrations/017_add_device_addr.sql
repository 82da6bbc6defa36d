-- +goose Up
ALTER TABLE public.devices ADD COLUMN device_internal_addr varchar(200) NOT NULL DEFAULT ''::character varying;
