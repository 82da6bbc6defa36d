-- +goose Up
ALTER TABLE public.devices ADD COLUMN main_device_description text NOT NULL DEFAULT ''::text;
